#include "lib/base64.hpp"

#include "platform/memory.hpp"

#include <array>
#include <cstring>

namespace sealdesk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two symbols of every 12 bits: half a group per lookup.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return t;
}();

// Writes the base64 text of the n bytes at p to o (base64_size(n) bytes).
void encode_to(const std::uint8_t* p, size_t n, char* o) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        std::memcpy(o, kPairs[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs[v & 0xFFF].data(), 2);
    }
    if (size_t rest = n - i) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
        o[0] = kAlphabet[v >> 18];
        o[1] = kAlphabet[(v >> 12) & 63];
        o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Sized once and written in place, without zero-filling it first: signed
    // documents run to hundreds of MB, and every pass over fresh memory counts.
    out.reserve(base64_size(bytes.size()));
    platform::advise_huge_pages(out.data(), out.capacity());
    base64_append(out, bytes);
    return out;
}

void base64_append(std::string& out, std::span<const std::uint8_t> bytes) {
    const size_t at = out.size();
    out.resize_and_overwrite(at + base64_size(bytes.size()), [&](char* o, size_t size) {
        encode_to(bytes.data(), bytes.size(), o + at);
        return size;
    });
}

}  // namespace sealdesk
