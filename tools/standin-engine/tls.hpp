#pragma once

#include <expected>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace standin {

struct PkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct X509Free { void operator()(X509* cert) const { X509_free(cert); } };

struct TlsIdentity {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    std::unique_ptr<X509, X509Free> cert;
};

// A fresh key and self-signed certificate for localhost, made in memory at each start:
// the engine's peer never verifies it, and nothing secret is stored anywhere.
std::expected<TlsIdentity, std::string> make_self_signed_identity();

// The key's pin as the engine hands it over: "sha256//" and the base64 SHA-256 of its
// SubjectPublicKeyInfo.
std::string key_pin(EVP_PKEY* key);

}  // namespace standin
