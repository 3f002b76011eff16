/*
 * Splits UTF-8 text into sequences. sequence_at reads the lead byte for the expected length,
 * checks the first continuation byte against a range narrowed for that lead, and checks later
 * bytes for the 10xxxxxx form. is_valid and lossy walk a string by the lengths it returns, so each
 * broken sequence is stepped over once.
 */
#include "lib/utf8.hpp"

namespace sealdesk::utf8 {

std::pair<std::size_t, bool> sequence_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return {1, true};
    // Leads 0x80..0xC1 get length 0 and are refused as one byte. Leads 0xF5..0xFF get 4 but are
    // refused on the next line; 0xE2, for example, expects 3 bytes.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (c > 0xF4 || n == 0) return {1, false};
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c == 0xE0) lo = 0xA0;             // overlong
    if (c == 0xED) hi = 0x9F;             // surrogates
    if (c == 0xF0) lo = 0x90;             // overlong
    if (c == 0xF4) hi = 0x8F;             // beyond U+10FFFF
    for (std::size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false};
        unsigned char d = b(i + k);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return {k, false};
    }
    return {n, true};
}

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto [n, ok] = sequence_at(s, i);
        if (!ok) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [n, ok] = sequence_at(s, i);
        if (ok) out.append(s.substr(i, n));
        else out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

}  // namespace sealdesk::utf8
