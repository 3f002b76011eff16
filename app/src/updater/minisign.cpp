/*
 * Checks minisign signatures with libsodium. The public key line is decoded into its id and
 * Ed25519 key, the .minisig text is split into its four non-empty lines, and the file or in-memory
 * bytes are hashed with BLAKE2b-512. Both public entries pass a hashing callback to one verify
 * routine, which runs it only after the key and signature forms check out, so malformed input
 * costs no file read. After the signature over the hash, the global signature is checked over the
 * signature bytes followed by the trusted comment text.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

namespace sealdesk::updater {
namespace {

constexpr size_t kKeyIdLen = 8;

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Base64 decodes to fewer bytes than its text length, so the buffer is always large enough.
    // len gives the real size. Empty text is refused earlier because it cannot be a key or
    // signature.
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// A trailing '\r' is stripped so text with CRLF line ends reads the same.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Blank lines are dropped, so the indexes used in verify count only non-empty lines.
        auto line = trim(text.substr(0, nl));
        if (!line.empty()) lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::expected<std::array<unsigned char, crypto_generichash_BYTES_MAX>, std::string> blake2b_of(
    const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", file.string()));
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // Reads 64 KiB at a time. The last short read sets failbit, but gcount still holds its bytes,
    // so they are hashed before the loop ends.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0)
            crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()),
                                      static_cast<unsigned long long>(in.gcount()));
    }
    // bad() separates a read error from reaching the end of the file.
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", file.string()));
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&st, hash.data(), hash.size());
    return hash;
}

using Hash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

Hash blake2b_of_bytes(std::string_view data) {
    Hash hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    return hash;
}

// Checks `signature` over the file's prehash; `hash` runs only once the
// key and the signature's form hold.
std::expected<void, std::string> verify(const std::function<std::expected<Hash, std::string>()>& hash_of,
                                        std::string_view signature, std::string_view public_key) {
    // sodium_init returns 1 when libsodium is already started, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return std::unexpected(std::string("signature check unavailable: libsodium failed to start"));
    auto key = read_minisign_key(public_key);
    if (!key) return std::unexpected(key.error());

    auto lines = lines_of(signature);
    constexpr std::string_view kTrusted = "trusted comment: ";
    // The four lines are: untrusted comment, base64 signature, trusted comment, base64 global
    // signature.
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the signature is not in minisign's form"));
    auto sig = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    // The signature is 2 algorithm bytes, an 8-byte key id and a 64-byte Ed25519 signature, 74
    // bytes in all. The global signature is the bare 64 bytes.
    if (!sig || sig->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the signature is not in minisign's form"));
    // "ED" marks a signature over the BLAKE2b hash. The legacy "Ed" form, over the raw data, is
    // refused.
    if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
        return std::unexpected(std::string("the signature is not of the prehashed kind"));
    if (std::memcmp(sig->data() + 2, key->id.data(), kKeyIdLen) != 0)
        return std::unexpected(std::string("the signature was made with another key"));

    auto hash = hash_of();
    if (!hash) return std::unexpected(hash.error());
    const unsigned char* sig_bytes = sig->data() + 2 + kKeyIdLen;
    if (crypto_sign_verify_detached(sig_bytes, hash->data(), hash->size(), key->key.data()) != 0)
        return std::unexpected(std::string("signature verification failed: the archive does not match its signature"));

    // The global signature covers the file signature and the trusted comment.
    std::string_view comment = lines[2].substr(kTrusted.size());
    // The signed message is the 64 signature bytes followed by the comment text after "trusted
    // comment: ".
    std::vector<unsigned char> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key->key.data()) != 0)
        return std::unexpected(std::string("signature verification failed: the trusted comment was changed"));
    return {};
}

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view public_key) {
    auto key = from_base64(trim(public_key));
    // A key is "Ed", the 8-byte id and the 32-byte Ed25519 key, 42 bytes in all.
    if (!key || key->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' || (*key)[1] != 'd')
        return std::unexpected(std::string("the built-in public key is not a minisign key"));
    MinisignKey out;
    std::memcpy(out.id.data(), key->data() + 2, kKeyIdLen);
    std::memcpy(out.key.data(), key->data() + 2 + kKeyIdLen, crypto_sign_PUBLICKEYBYTES);
    return out;
}

std::expected<void, std::string> verify_minisign(const std::filesystem::path& file, std::string_view signature,
                                                 std::string_view public_key) {
    return verify([&] { return blake2b_of(file); }, signature, public_key);
}

std::expected<void, std::string> verify_minisign_bytes(std::string_view data, std::string_view signature,
                                                       std::string_view public_key) {
    // The lambda returns a bare Hash. Its return type is spelled out so it fits the std::function,
    // which yields an expected.
    return verify([&]() -> std::expected<Hash, std::string> { return blake2b_of_bytes(data); }, signature, public_key);
}

}  // namespace sealdesk::updater
