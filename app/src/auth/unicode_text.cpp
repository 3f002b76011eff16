/*
 * Implements the text rules for user input with ICU. The trimming and lossy-copy helpers walk the
 * UTF-8 bytes in place, while lower-casing converts through an ICU UnicodeString and back.
 */
#include "auth/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>

namespace sealdesk::text {

// Decoding looks at a window of at most four bytes, so texts of any length work
// with ICU's 32-bit indexes.
std::string_view trim_white_space(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    size_t begin = 0, end = s.size();
    while (begin < end) {
        const auto window = static_cast<int32_t>(std::min<size_t>(4, end - begin));
        int32_t i = 0;
        UChar32 c;
        U8_NEXT(p + begin, i, window, c);
        // An invalid sequence stops trimming, so malformed bytes at an end are kept as they are.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin += static_cast<size_t>(i);
    }
    while (end > begin) {
        // U8_PREV steps back from index i to the start of the last character inside this window of
        // at most four bytes.
        const size_t from = end - std::min<size_t>(4, end - begin);
        auto i = static_cast<int32_t>(end - from);
        UChar32 c;
        U8_PREV(p + from, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = from + static_cast<size_t>(i);
    }
    return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

size_t code_points(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx): "é" is C3 A9 and counts once.
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
}

std::string from_utf8_lossy(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        const auto window = static_cast<int32_t>(std::min<size_t>(4, s.size() - pos));
        int32_t i = 0;
        UChar32 c;
        U8_NEXT(p + pos, i, window, c);
        // Each ill-formed sequence becomes one replacement character, and U8_NEXT has already
        // moved i past it by at least one byte.
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(s.substr(pos, static_cast<size_t>(i)));
        pos += static_cast<size_t>(i);
    }
    return out;
}

}  // namespace sealdesk::text
