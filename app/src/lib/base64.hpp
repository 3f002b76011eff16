#pragma once
// Standard base64 alphabet with padding: encoding, and strict decoding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sealdesk {

// Size of the base64 text of `n` bytes.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Appends the base64 text of `bytes` to `out`, written in place: a reply that
// carries a document gets its text without an intermediate copy.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

// The decoded size of base64 text when every symbol is valid; the size that
// base64_decode_strict writes at most.
std::size_t base64_decoded_size_bound(std::string_view in);

// Checks and decodes base64 text in one pass, writing to `dst`, which may be
// the text's own buffer at or before it: three bytes are written for every
// four read, behind the reading. The decoded size, or why the text is not
// strict base64 (canonical padding, zero trailing bits) as "base64 decode
// failed: {}"; the first fault in the text's order is the one reported, and
// then `dst` holds garbage.
std::expected<std::size_t, std::string> base64_decode_strict(std::string_view in, char* dst);

}  // namespace sealdesk
