#include "lib/base64.hpp"

#include "platform/memory.hpp"

#include <fmt/format.h>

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

// The value of each symbol placed where it lands in a group of four (first
// symbol in bits 18..23, ..., last in bits 0..5); a byte outside the alphabet
// sets bit 24 in every table, so one test per group finds any of them.
constexpr uint32_t kNotSymbol = 1u << 24;
struct DecodeTables {
    std::array<uint32_t, 256> at[4];
};
constexpr DecodeTables kDecode = [] {
    DecodeTables t{};
    for (auto& table : t.at) table.fill(kNotSymbol);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint32_t i = 0; i < alphabet.size(); ++i) {
        const auto c = static_cast<uint8_t>(alphabet[i]);
        t.at[0][c] = i << 18;
        t.at[1][c] = i << 12;
        t.at[2][c] = i << 6;
        t.at[3][c] = i;
    }
    return t;
}();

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

std::size_t base64_decoded_size_bound(std::string_view in) {
    size_t data_len = in.size();
    while (data_len > 0 && in[data_len - 1] == '=') --data_len;
    return data_len / 4 * 3 + (data_len % 4 > 1 ? data_len % 4 - 1 : 0);
}

std::expected<std::size_t, std::string> base64_decode_strict(std::string_view in, char* dst) {
    const auto& t = kDecode.at;
    auto fail = [](std::string why) { return std::unexpected(fmt::format("base64 decode failed: {}", why)); };
    auto bad_symbol = [&](size_t i) {
        return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(in[i])), i));
    };
    // Padding is the run of "=" at the very end; at most two of them.
    size_t pad = 0;
    while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t data_len = in.size() - pad;
    if (pad > 2) return fail(fmt::format("Invalid symbol {}, offset {}.", int('='), data_len));
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    char* const out = dst;
    const size_t whole = data_len / 4 * 4;
    for (size_t i = 0; i < whole; i += 4) {
        const uint32_t v = t[0][src[i]] | t[1][src[i + 1]] | t[2][src[i + 2]] | t[3][src[i + 3]];
        if (v & kNotSymbol) {
            size_t k = i;
            while (!(t[0][src[k]] & kNotSymbol)) ++k;
            return bad_symbol(k);
        }
        dst[0] = static_cast<char>(v >> 16);
        dst[1] = static_cast<char>(v >> 8);
        dst[2] = static_cast<char>(v);
        dst += 3;
    }
    const size_t rem = data_len - whole;
    uint32_t v = 0;
    for (size_t k = 0; k < rem; ++k) {
        const uint32_t s = t[k][src[whole + k]];
        if (s & kNotSymbol) return bad_symbol(whole + k);
        v |= s;
    }
    if (rem == 1) return fail(fmt::format("Invalid input length: {}", in.size()));
    const size_t needed_pad = rem == 0 ? 0 : 4 - rem;
    if (pad != needed_pad) return fail("Invalid padding");
    if (rem != 0) {
        // The bits of the last symbol beyond the data must be zero.
        const uint32_t spare = rem == 2 ? 0xFFFFu : 0xFFu;
        if (v & spare) {
            const uint8_t last = src[data_len - 1];
            return fail(fmt::format("Invalid last symbol {}, offset {}.", unsigned(last), data_len - 1));
        }
        *dst++ = static_cast<char>(v >> 16);
        if (rem == 3) *dst++ = static_cast<char>(v >> 8);
    }
    return static_cast<size_t>(dst - out);
}

}  // namespace sealdesk
