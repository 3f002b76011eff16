/*
 * Serves the signing history: listing a user's documents newest first with an optional title
 * search, deleting one record with its signed file when asked, and counting a user's records. Each
 * call opens its own database connection. Listing checks all stored paths in one files::exist_many
 * call after the rows are read, and deletion looks up the file path before removing the row.
 */
#include "history/history.hpp"

#include "history/file_io.hpp"
#include "lib/db.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "platform/write_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace sealdesk::history {
namespace {

constexpr std::string_view kListAll =
    "SELECT id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count\n"
    "         FROM documents\n"
    "         WHERE user_id = ?1\n"
    "         ORDER BY created_at DESC";
constexpr std::string_view kListMatching =
    "SELECT id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count\n"
    "         FROM documents\n"
    "         WHERE user_id = ?1 AND title LIKE ?2\n"
    "         ORDER BY created_at DESC";
// Fails the build if either query text changes length.
static_assert(kListAll.size() == 174 && kListMatching.size() == 192);

// Returns nothing for a missing value or one outside int32_t, so callers pick their own fallback.
std::optional<int32_t> as_i32(std::optional<int64_t> v) {
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*v);
}

// One row by the stored type of each column; nothing when a required column
// holds another kind of value.
std::optional<DocumentRecord> document_from_row(const Stmt& row) {
    auto id = as_i32(row.int64(0));
    auto title = row.text(1);
    auto signed_path = row.text(2);
    auto sign_method = row.text(3);
    auto created_at = row.text(5);
    if (!id || !title || !signed_path || !sign_method || !created_at) return std::nullopt;
    // A NULL or out-of-range is_batch reads as false, a missing page_count stays unset, and a
    // missing file_count counts as 1.
    auto is_batch = as_i32(row.int64(6));
    return DocumentRecord{
        .id = *id,
        .title = std::move(*title),
        .signed_path = std::move(*signed_path),
        .sign_method = std::move(*sign_method),
        .page_count = as_i32(row.int64(4)),
        .created_at = std::move(*created_at),
        .is_batch = is_batch && *is_batch != 0,
        .file_count = as_i32(row.int64(7)).value_or(1),
        .file_exists = false,
    };
}

ListDocumentsResponse list_failed(std::string message) { return {false, std::move(message), {}, 0}; }

}  // namespace

ListDocumentsResponse list_documents(int32_t user_id, std::optional<std::string> search) {
    log::info(log::kHistory, "Fetching history for user_id={}, search={}", user_id, debug_text(search));
    auto db = open_db();
    if (!db) return list_failed(fmt::format("Database error: {}", db.error()));

    // Used as sent: "%" and "_" keep their wildcard meaning, as the search box promises.
    const std::string text = search.value_or("");
    // A search for "inv" matches titles that contain it anywhere, because the pattern is "%inv%".
    const std::string pattern = "%" + text + "%";
    // An empty or absent search uses the unfiltered query and binds only the user id.
    auto stmt = db->prepare(text.empty() ? kListAll : kListMatching);
    if (!stmt) return list_failed(fmt::format("Query prepare failed: {}", stmt.error()));
    stmt->bind(1, user_id);
    if (!text.empty()) stmt->bind(2, pattern);

    std::vector<DocumentRecord> docs;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;  // an error ends the list; what was read stays
        // Rows that cannot be read are skipped, not reported.
        if (auto rec = document_from_row(*stmt)) docs.push_back(std::move(*rec));
    }
    std::vector<std::string_view> paths;
    paths.reserve(docs.size());
    for (const auto& d : docs) paths.emplace_back(d.signed_path);
    // Returns one flag per path in the same order, which the index loop below relies on.
    const auto there = files::exist_many(paths);
    for (size_t i = 0; i < docs.size(); ++i) docs[i].file_exists = there[i];

    log::info(log::kHistory, "Found {} history records", docs.size());
    const auto count = static_cast<int32_t>(docs.size());
    return ListDocumentsResponse{true, "", std::move(docs), count};
}

DeleteDocumentResponse delete_document(int32_t document_id, bool delete_file) {
    log::info(log::kHistory, "Deleting document id={}, delete_file={}", document_id, delete_file);
    auto db = open_db();
    if (!db) return {false, fmt::format("Database error: {}", db.error())};

    std::optional<std::string> path;
    // The path is read only when the file should go; a failed look-up means no file is touched.
    if (delete_file) {
        if (auto find = db->prepare("SELECT signed_path FROM documents WHERE id = ?1")) {
            find->bind(1, document_id);
            if (auto more = find->step(); more && *more) path = find->text(0);
        }
    }

    auto del = db->prepare("DELETE FROM documents WHERE id = ?1");
    if (!del) return {false, fmt::format("Delete failed: {}", del.error())};
    del->bind(1, document_id);
    if (auto r = del->run(); !r) return {false, fmt::format("Delete failed: {}", r.error())};
    // No removed row means the id did not exist, and nothing else is done.
    if (db->changes() == 0) return {false, "Document not found"};

    // The row is gone first, so a failed removal never leaves a row without its file.
    if (path) {
        // A path containing a NUL cannot be passed to the system, so the file stays and the reply
        // is still a plain success.
        if (files::has_nul(*path)) {
            log::warn(log::kHistory, "Failed to delete file {}: {}", *path, files::kNulInPath);
        } else if (auto removed = platform::remove_own_file(*path)) {
            log::info(log::kHistory, "Signed file deleted: {}", *path);
        } else if (removed.error().err == ENOENT) {
            log::info(log::kHistory, "Signed file already gone: {}", *path);
        } else {
            // Only the user's own regular file goes; whatever stands there
            // instead stays, and the user is told why.
            const auto& e = removed.error();
            const std::string why = e.err == 0 ? platform::link_error_text(e) : platform::refusal_text(*path, e);
            log::warn(log::kHistory, "Failed to delete file {}: {}", *path, why);
            // The record is deleted, so success stays true; the trailing values pass on that the
            // file was kept, and why.
            return {true, fmt::format("Document deleted successfully; its file was not deleted: {}", why), true, why};
        }
    }
    return {true, "Document deleted successfully"};
}

// Every failure, from opening the database to an unreadable count, returns 0, the same answer as
// for a user with no records.
int32_t get_document_count(int32_t user_id) {
    auto db = open_db();
    if (!db) return 0;
    auto stmt = db->prepare("SELECT COUNT(*) FROM documents WHERE user_id = ?1");
    if (!stmt) return 0;
    stmt->bind(1, user_id);
    auto more = stmt->step();
    if (!more || !*more) return 0;
    return as_i32(stmt->int64(0)).value_or(0);
}

}  // namespace sealdesk::history
