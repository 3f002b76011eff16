#include "sign/signed_files.hpp"

#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace fs = std::filesystem;

namespace sealdesk::sign {

using platform::os_error_text;

namespace {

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
        U8_NEXT(s, i, n, c);
        if (keep(c)) out.append(text.substr(start, i - start));
        else out.push_back('_');
    }
    return out;
}

constexpr std::string_view kHistoryInsert =
    "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

fs::path signed_output_path() {
    fs::path base;
    if (auto docs = platform::documents_dir()) base = *docs;
    else if (auto home = platform::home_dir()) base = *home;
    else base = ".";
    return base / "CorvaneSealdesk" / "Signed";
}

fs::path signed_output_dir() {
    fs::path dir = signed_output_path();
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure surfaces in the write that follows
    return dir;
}

std::string sanitize_file_title(std::string_view title) {
    return replace_others(title, [](UChar32 c) { return is_letter_or_digit(c) || c == '_' || c == '-'; });
}

std::string sanitize_batch_title(std::string_view title) {
    std::string out =
        replace_others(title, [](UChar32 c) { return is_letter_or_digit(c) || c == ' ' || c == '-' || c == '_'; });
    // After the replacement the only white space left is the plain space.
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

std::string fit_title(std::string title, size_t rest) {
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
    std::string clean = fit_title(sanitize_batch_title(title), 1 + stamp.size() + 4);
    // The rule trims spaces; a cut must not leave one at the end either.
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    return fmt::format("{}_{}.zip", clean, stamp);
}

std::string file_timestamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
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
        if (c < 0) out += "\xEF\xBF\xBD";
        else out.append(raw, start, i - start);
    }
    return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

namespace {

// `name`, or for n > 0 "-{n}" before its extension.
fs::path numbered(const fs::path& dir, std::string_view name, unsigned n) {
    if (n == 0) return dir / std::string(name);
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return dir / fmt::format("{}-{}{}", stem, n, ext);
}

}  // namespace

std::expected<fs::path, std::string> publish_numbered(platform::PartialFile& file, const fs::path& dir,
                                                      std::string_view name) {
    for (unsigned n = 0;; ++n) {
        fs::path path = numbered(dir, name, n);
        auto done = file.publish_new(path);
        if (done) return path;
        // Taken: never replace an earlier document, try the next number.
        if (done.error() != EEXIST) return std::unexpected(os_error_text(done.error()));
    }
}

std::expected<fs::path, std::string> write_new_file(const fs::path& dir, std::string_view name,
                                                    std::string_view bytes) {
    auto file = platform::PartialFile::create(dir);
    if (!file) return std::unexpected(os_error_text(file.error()));
    if (auto written = write_all(file->fd(), bytes); !written) return std::unexpected(written.error());
    return publish_numbered(*file, dir, name);
}

std::expected<fs::path, std::string> save_signed_pdf(std::string_view bytes, std::string_view title) {
    const fs::path dir = signed_output_dir();
    auto path = write_new_file(dir, signed_file_name(title, file_timestamp()), bytes);
    if (!path) {
        log::warn(log::kSign, "Failed to write signed file: {}", path.error());
        return std::unexpected(fmt::format("Failed to write signed file: {}", path.error()));
    }
    return path;
}

std::string_view strip_data_url_view(std::string_view text) {
    // The marker "base64," ends in a comma, which base64 itself never holds:
    // look at the commas only, so a whole document is scanned once (a search
    // for the marker stops at every "b").
    constexpr std::string_view stem = "base64";
    for (auto comma = text.find(','); comma != std::string_view::npos; comma = text.find(',', comma + 1)) {
        if (comma >= stem.size() && text.substr(comma - stem.size(), stem.size()) == stem) {
            text.remove_prefix(comma + 1);
            break;
        }
    }
    // The text can be a whole document: walk in from both ends only.
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int64_t start = 0;
    int64_t end = static_cast<int64_t>(text.size());
    while (start < end) {
        int64_t next = start;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    while (end > start) {
        // The last character begins at most three continuation bytes back.
        int64_t lead = end - 1;
        while (lead > start && end - lead < 4 && U8_IS_TRAIL(s[lead])) --lead;
        int64_t next = lead;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (next != end || c < 0 || !u_isUWhiteSpace(c)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

namespace {

constexpr auto kBase64Values = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}();

// The decoded size of stripped payload text, or why it is not strict base64.
std::expected<size_t, std::string> checked_base64_size(std::string_view in) {
    const auto& table = kBase64Values;
    auto fail = [](std::string why) { return std::unexpected(fmt::format("base64 decode failed: {}", why)); };
    // Padding is the run of "=" at the very end; at most two of them.
    size_t pad = 0;
    while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    const size_t data_len = in.size() - pad;
    if (pad > 2) return fail(fmt::format("Invalid symbol {}, offset {}.", int('='), data_len));
    for (size_t i = 0; i < data_len; ++i) {
        if (table[static_cast<uint8_t>(in[i])] < 0)
            return fail(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<uint8_t>(in[i])), i));
    }
    const size_t rem = data_len % 4;
    if (rem == 1) return fail(fmt::format("Invalid input length: {}", in.size()));
    const size_t needed_pad = rem == 0 ? 0 : 4 - rem;
    if (pad != needed_pad) return fail("Invalid padding");
    if (rem != 0) {
        // The bits of the last symbol beyond the data must be zero.
        const uint8_t last = static_cast<uint8_t>(in[data_len - 1]);
        const int v = table[last];
        const int spare_mask = rem == 2 ? 0x0F : 0x03;
        if (v & spare_mask) return fail(fmt::format("Invalid last symbol {}, offset {}.", unsigned(last), data_len - 1));
    }
    return data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

// Decodes checked text to `dst`, which may be the text's own buffer at or
// before it: three bytes are written for every four read, behind the reading.
void decode_checked_base64(std::string_view in, char* dst) {
    const auto& table = kBase64Values;
    size_t data_len = in.size();
    while (data_len > 0 && in[data_len - 1] == '=') --data_len;
    const size_t rem = data_len % 4;
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        const uint32_t v = (uint32_t(table[src[i]]) << 18) | (uint32_t(table[src[i + 1]]) << 12) |
                           (uint32_t(table[src[i + 2]]) << 6) | uint32_t(table[src[i + 3]]);
        *dst++ = static_cast<char>(v >> 16);
        *dst++ = static_cast<char>(v >> 8);
        *dst++ = static_cast<char>(v);
    }
    if (rem >= 2) {
        uint32_t v = (uint32_t(table[src[i]]) << 18) | (uint32_t(table[src[i + 1]]) << 12);
        if (rem == 3) v |= uint32_t(table[src[i + 2]]) << 6;
        *dst++ = static_cast<char>(v >> 16);
        if (rem == 3) *dst++ = static_cast<char>(v >> 8);
    }
}

}  // namespace

std::expected<std::string, std::string> decode_base64_payload(std::string_view text) {
    const std::string_view in = strip_data_url_view(text);
    auto size = checked_base64_size(in);
    if (!size) return std::unexpected(size.error());
    std::string out;
    out.reserve(*size);
    platform::advise_huge_pages(out.data(), *size);
    out.resize_and_overwrite(*size, [&](char* dst, size_t n) {
        decode_checked_base64(in, dst);
        return n;
    });
    return out;
}

std::expected<std::string, std::string> decode_base64_payload(std::string&& text) {
    const std::string_view in = strip_data_url_view(text);
    auto size = checked_base64_size(in);
    if (!size) return std::unexpected(size.error());
    decode_checked_base64(in, text.data());
    text.resize(*size);
    return std::move(text);
}

std::string sign_method_label(std::string_view mode) {
    if (mode == "dsc") return "DSC Token";
    if (mode == "image_dsc") return "Image + DSC";
    if (mode == "image_only") return "Image";
    return "Unknown";
}

int32_t page_count(const std::vector<SignatureBox>& boxes) {
    if (boxes.empty()) return 1;
    uint32_t most = 0;
    for (const auto& b : boxes) most = std::max(most, b.page);
    return static_cast<int32_t>(most);
}

std::expected<int, std::string> execute_history_insert(Db& db, int32_t user_id, std::string_view title,
                                                       std::string_view signed_path, std::string_view sign_method,
                                                       int32_t page_count, std::string_view created_at) {
    auto stmt = db.prepare(kHistoryInsert);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, user_id).bind(2, title).bind(3, signed_path).bind(4, sign_method).bind(5, page_count).bind(6, created_at);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) return std::unexpected(std::string("the insert returned rows"));
    return db.changes();
}

std::expected<std::optional<int32_t>, std::string> insert_history_record(std::optional<int32_t> user_id,
                                                                         std::string_view title, const fs::path& path,
                                                                         std::string_view mode,
                                                                         const std::vector<SignatureBox>& boxes) {
    if (!user_id) return std::nullopt;
    auto db = open_db(recording_busy_wait());
    if (!db) {
        log::warn(log::kSign, "DB open failed for history: {}", db.error());
        return std::unexpected(db.error());
    }
    auto done = execute_history_insert(*db, *user_id, title, path_text(path), sign_method_label(mode),
                                       page_count(boxes), now_rfc3339());
    if (!done) {
        log::warn(log::kSign, "Failed to insert history record: {}", done.error());
        return std::unexpected(done.error());
    }
    return static_cast<int32_t>(db->last_insert_rowid());
}

std::string history_failure_reason(std::string_view why) {
    // SQLite's messages for these codes are its fixed texts (our own wait for
    // the connection's turn says "database is locked" too).
    auto is = [why](int code) { return why == sqlite3_errstr(code); };
    if (is(SQLITE_READONLY)) return "the history database is read-only";
    if (is(SQLITE_BUSY) || is(SQLITE_LOCKED)) return "the history database is busy";
    if (is(SQLITE_FULL)) return "there is no room left on the disk";
    if (is(SQLITE_CANTOPEN)) return "the history database could not be opened";
    return "the history database could not be written";
}

std::string not_recorded_text(const fs::path& path, std::string_view why) {
    return fmt::format("The document was signed and saved as {}, but it could not be recorded in History because {}.",
                       path_text(path.filename()), history_failure_reason(why));
}

SignResponse sign_error_response(std::string message, EngineStop stop) {
    if (stop == EngineStop::ours) log::info(log::kSign, "Signing ended as the engine was stopped: {}", message);
    else log::error(log::kSign, "Sign error: {}", message);
    SignResponse r;
    r.success = false;
    r.message = std::move(message);
    return r;
}

}  // namespace sealdesk::sign
