#pragma once
// Standard base64 alphabet with padding.
#include <cstddef>
#include <cstdint>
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

}  // namespace sealdesk
