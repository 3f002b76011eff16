#pragma once
// Verifies a file against a minisign signature with a public key, both in
// minisign's own text forms. Only the prehashed form ("ED": Ed25519 over the
// file's BLAKE2b-512) is taken; the trusted comment's global signature must
// hold too, so the comment cannot be swapped.
#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sealdesk::updater {

// A minisign public key: its id and its Ed25519 key.
struct MinisignKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};
// Reads the base64 line of a minisign public key ("RW..."); empty or
// malformed text is refused.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view public_key);

// `public_key`: the base64 line of a minisign public key ("RW...").
// `signature`: the whole text of a .minisig file.
std::expected<void, std::string> verify_minisign(const std::filesystem::path& file, std::string_view signature,
                                                 std::string_view public_key);
// The same for data held in memory.
std::expected<void, std::string> verify_minisign_bytes(std::string_view data, std::string_view signature,
                                                       std::string_view public_key);

}  // namespace sealdesk::updater
