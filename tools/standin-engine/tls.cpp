/*
 * Builds a throwaway TLS identity (a P-256 EC key and a self-signed certificate for localhost) and
 * computes a key's pin. make_self_signed_identity makes the key first, because the certificate's
 * public key and signature both come from it. Each failing OpenSSL step becomes an error string
 * via openssl_error. key_pin works on any key, such as the identity's.
 */
#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace standin {
namespace {

// Reads only the oldest queued OpenSSL error; with an empty queue the text stays "unknown error".
std::string openssl_error(const char* step) {
    char text[256] = "unknown error";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    return std::string(step) + ": " + text;
}

bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are both the certificate itself, as it is self-signed.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

}  // namespace

std::expected<TlsIdentity, std::string> make_self_signed_identity() {
    TlsIdentity id;
    id.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!id.key) return std::unexpected(openssl_error("Failed to make TLS key"));

    id.cert.reset(X509_new());
    X509* cert = id.cert.get();
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1)
        return std::unexpected(openssl_error("Failed to make TLS certificate"));
    serial[0] &= 0x7f;  // keep the serial number positive
    BIGNUM* serial_bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_set = serial_bn && BN_to_ASN1_INTEGER(serial_bn, X509_get_serialNumber(cert));
    BN_free(serial_bn);

    X509_NAME* name = X509_get_subject_name(cert);
    // Version value 2 means X.509 v3, which the extension needs. Validity starts an hour back, so
    // a peer whose clock is slightly behind still accepts it. The && chain stops at the first
    // failing step.
    const bool ok =
        serial_set && X509_set_version(cert, 2) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, id.key.get()) == 1 &&
        add_extension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
        X509_sign(cert, id.key.get(), EVP_sha256()) > 0;
    if (!ok) return std::unexpected(openssl_error("Failed to make TLS certificate"));
    return id;
}

std::string key_pin(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    // An encoding failure yields the empty string rather than a pin.
    if (len <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    // Room for 4 characters per 3 digest bytes plus the NUL that EVP_EncodeBlock writes. For
    // SHA-256's 32 bytes that is 4*11+1 = 45; n is 44, so the resize drops the NUL.
    std::string b64(4 * ((digest_len + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(digest_len));
    b64.resize(static_cast<size_t>(n));
    return "sha256//" + b64;
}

}  // namespace standin
