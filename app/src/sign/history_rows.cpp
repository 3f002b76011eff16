/*
 * Writes the History row for one signed document and turns a failed write into a message for the
 * user. insert_history_record does nothing without a user id. Otherwise it opens the database with
 * a busy wait and inserts the row through execute_history_insert. The row holds the label from
 * sign_method_label, the page count from the boxes and the current time. On success it returns the
 * new row id. The error text of a failed insert can then go to not_recorded_text, which maps it to
 * a plain reason through history_failure_reason.
 */
#include "sign/history_rows.hpp"

#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "sign/signed_names.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace sealdesk::sign {

namespace {

// Placeholders ?1 to ?6 follow the column order, and execute_history_insert binds them by those
// same numbers.
constexpr std::string_view kHistoryInsert =
    "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

std::string sign_method_label(std::string_view mode) {
    if (mode == "dsc") return "DSC Token";
    if (mode == "image_dsc") return "Image + DSC";
    if (mode == "image_only") return "Image";
    return "Unknown";
}

int32_t page_count(const std::vector<SignatureBox>& boxes) {
    // Boxes on pages 2, 5 and 3 give 5; boxes that all carry page 0 give 0, not 1.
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
    // An INSERT yields no rows, so a step that returns one is treated as a failure; otherwise
    // changes() reports the rows written, normally 1.
    if (*row) return std::unexpected(std::string("the insert returned rows"));
    return db.changes();
}

std::expected<std::optional<int32_t>, std::string> insert_history_record(std::optional<int32_t> user_id,
                                                                         std::string_view title, const fs::path& path,
                                                                         std::string_view mode,
                                                                         const std::vector<SignatureBox>& boxes) {
    // No user id means success with no id: no database is opened and nothing is logged.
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
    // The 64-bit row id is narrowed to 32 bits here.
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

}  // namespace sealdesk::sign
