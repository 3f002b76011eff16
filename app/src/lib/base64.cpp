#include "lib/base64.hpp"

#include "platform/memory.hpp"

namespace sealdesk {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t n = bytes.size();
    std::string out;
    // Sized once and written in place, without zero-filling it first: signed
    // documents run to hundreds of MB, and every pass over fresh memory counts.
    out.reserve((n + 2) / 3 * 4);
    platform::advise_huge_pages(out.data(), out.capacity());
    out.resize_and_overwrite((n + 2) / 3 * 4, [&](char* o, size_t size) {
        const std::uint8_t* p = bytes.data();
        size_t i = 0;
        for (; i + 3 <= n; i += 3, o += 4) {
            std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
            o[0] = kAlphabet[v >> 18];
            o[1] = kAlphabet[(v >> 12) & 63];
            o[2] = kAlphabet[(v >> 6) & 63];
            o[3] = kAlphabet[v & 63];
        }
        if (size_t rest = n - i) {
            std::uint32_t v = std::uint32_t{p[i]} << 16;
            if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
            o[0] = kAlphabet[v >> 18];
            o[1] = kAlphabet[(v >> 12) & 63];
            o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
            o[3] = '=';
        }
        return size;
    });
    return out;
}

}  // namespace sealdesk
