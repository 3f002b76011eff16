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
    // Made only where no link of another user lies on the way; a failure
    // surfaces in the write that follows.
    (void)platform::open_write_folder(dir, true);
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
std::string numbered(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return fmt::format("{}-{}{}", stem, n, ext);
}

}  // namespace

std::expected<fs::path, std::string> publish_numbered(platform::PartialFile& file, const fs::path& dir,
                                                      std::string_view name) {
    for (unsigned n = 0;; ++n) {
        const std::string taken = numbered(name, n);
        auto done = file.publish_new(taken);
        if (done) return dir / taken;
        // Taken: never replace an earlier document, try the next number.
        if (done.error() != EEXIST) return std::unexpected(os_error_text(done.error()));
    }
}

std::expected<fs::path, std::string> write_new_file(const fs::path& dir, std::string_view name,
                                                    std::string_view bytes) {
    auto folder = platform::open_write_folder(dir, false);
    if (!folder) return std::unexpected(platform::link_error_text(folder.error()));
    auto file = platform::PartialFile::create(*folder);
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

// The decoded size of stripped payload text when every symbol is valid; the
// size decoding writes at most.
size_t decoded_size_bound(std::string_view in) {
    size_t data_len = in.size();
    while (data_len > 0 && in[data_len - 1] == '=') --data_len;
    return data_len / 4 * 3 + (data_len % 4 > 1 ? data_len % 4 - 1 : 0);
}

// Checks and decodes stripped payload text in one pass, writing to `dst`,
// which may be the text's own buffer at or before it: three bytes are written
// for every four read, behind the reading. The decoded size, or why the text
// is not strict base64 (canonical padding, zero trailing bits); the first
// fault in the text's order is the one reported, and then `dst` holds garbage.
std::expected<size_t, std::string> decode_strict_base64(std::string_view in, char* dst) {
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

}  // namespace

std::expected<std::string, std::string> decode_base64_payload(std::string_view text) {
    const std::string_view in = strip_data_url_view(text);
    const size_t bound = decoded_size_bound(in);
    std::string out;
    out.reserve(bound);
    platform::advise_huge_pages(out.data(), bound);
    std::expected<size_t, std::string> size;
    out.resize_and_overwrite(bound, [&](char* dst, size_t) {
        size = decode_strict_base64(in, dst);
        return size ? *size : 0;
    });
    if (!size) return std::unexpected(std::move(size.error()));
    return out;
}

std::expected<std::string, std::string> decode_base64_payload(std::string&& text) {
    const std::string_view in = strip_data_url_view(text);
    auto size = decode_strict_base64(in, text.data());
    if (!size) return std::unexpected(std::move(size.error()));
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
