/*
 * Turns a document title and a time stamp into the file names of signed PDFs and batch archives,
 * and turns paths into reply text. Each title is cleaned one character at a time by
 * replace_others. fit_title then cuts it so that the title, stamp, suffix and a collision number
 * fit within kNameMax bytes. The functions share no state.
 */
#include "sign/signed_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace fs = std::filesystem;

namespace sealdesk::sign {

namespace {

// U8_NEXT yields a negative value for ill-formed input, and such a value is never kept.
bool is_letter_or_digit(UChar32 c) {
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Walks the text by code points; `keep` decides per character, every other
// character (and every ill-formed sequence) becomes one "_".
template <class Keep>
std::string replace_others(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int64_t n = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < n) {
        const int64_t start = i;
        UChar32 c;
        // Moves i past one code point, or past an ill-formed sequence with c set negative, so the
        // loop always makes progress.
        U8_NEXT(s, i, n, c);
        if (keep(c)) out.append(text.substr(start, i - start));
        else out.push_back('_');
    }
    return out;
}

}  // namespace

std::string sanitize_file_title(std::string_view title) {
    return replace_others(title, [](UChar32 c) { return is_letter_or_digit(c) || c == '_' || c == '-'; });
}

std::string sanitize_batch_title(std::string_view title) {
    std::string out =
        replace_others(title, [](UChar32 c) { return is_letter_or_digit(c) || c == ' ' || c == '-' || c == '_'; });
    // After the replacement the only white space left is the plain space.
    const auto first = out.find_first_not_of(' ');
    // A title that is empty or only spaces gives an empty string instead of an npos substring.
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string fit_title(std::string title, size_t rest) {
    // For a signed PDF, rest is 27 (1, plus the 15-byte stamp, plus the 11-byte suffix), so room
    // is 255 - 33 = 222; a rest of 249 or more leaves room 0 and an empty title.
    const size_t room = kNameMax - std::min(kNameMax, rest + kCollisionRoom);
    if (title.size() <= room) return title;
    // Never cut inside a character: step back over continuation bytes.
    size_t cut = room;
    while (cut > 0 && U8_IS_TRAIL(static_cast<uint8_t>(title[cut]))) --cut;
    title.resize(cut);
    return title;
}

std::string signed_file_name(std::string_view title, std::string_view stamp) {
    constexpr std::string_view suffix = "_signed.pdf";
    std::string clean = fit_title(sanitize_file_title(title), 1 + stamp.size() + suffix.size());
    return fmt::format("{}_{}{}", clean, stamp, suffix);
}

std::string batch_archive_name(std::string_view title, std::string_view stamp) {
    // The 4 is ".zip", so room is 255 - (20 + 6) = 229.
    std::string clean = fit_title(sanitize_batch_title(title), 1 + stamp.size() + 4);
    // The rule trims spaces; a cut must not leave one at the end either.
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    return fmt::format("{}_{}.zip", clean, stamp);
}

std::string file_timestamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // The zero-padded widths make the stamp 15 bytes for any four-digit year.
    return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string path_text(const fs::path& p) {
    const std::string& raw = p.native();
    const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
    const int64_t n = static_cast<int64_t>(raw.size());
    std::string out;
    out.reserve(raw.size());
    int64_t i = 0;
    while (i < n) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // Each ill-formed sequence gives one replacement character, so the result is always valid
        // UTF-8.
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(raw, start, i - start);
    }
    return out;
}

}  // namespace sealdesk::sign
