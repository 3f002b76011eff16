// finalize_batch_zip: packs a batch's signed files into one archive, replaces
// their history rows by one batch row and removes the single files.
#include "lib/clock.hpp"
#include "lib/db.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/zip_writer.hpp"
#include "platform/partial_file.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "platform/write_folder.hpp"
#include "sign/commands.hpp"
#include "sign/history_rows.hpp"
#include "sign/signed_names.hpp"
#include "sign/signed_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>

namespace fs = std::filesystem;

namespace sealdesk::sign {

using platform::os_error_text;

namespace {

constexpr std::string_view kDeleteSingleRow = "DELETE FROM documents WHERE id = ?1 AND user_id = ?2";
constexpr std::string_view kInsertBatchRow =
    "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, file_count)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)";

FinalizeBatchResponse failure(std::string message) {
    FinalizeBatchResponse r;
    r.success = false;
    r.message = std::move(message);
    return r;
}

// The archive must be on disk for good before any single file goes away:
// the rest written and synced under its hidden name, then given its real
// name (and that directory entry synced). A crash before that leaves no
// archive under a real name, only the hidden file.
std::expected<fs::path, std::string> complete_archive(zip::Writer& writer, platform::PartialFile& file,
                                                      const fs::path& dir, std::string_view name) {
    if (auto done = writer.finish_file(); !done) return std::unexpected(done.error());
    return publish_numbered(file, dir, name);
}

// Replaces the single rows by the batch row, all or nothing. True when it
// committed and every single row is gone, so no row names a single file.
bool record_batch(int32_t user_id, const FinalizeBatchRequest& req, const fs::path& zip_path, int32_t count) {
    auto db = open_db(recording_busy_wait());
    if (!db) {
        log::warn(log::kSign, "DB open failed for batch record: {}", db.error());
        return false;
    }
    bool every_row_removed = true;
    auto insert = [&]() -> std::expected<void, std::string> {
        if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return begun;
        for (int32_t id : req.temp_document_ids) {
            // A row that cannot be removed stays; the others still go.
            auto del = db->prepare(kDeleteSingleRow);
            if (!del) {
                every_row_removed = false;
                continue;
            }
            del->bind(1, id).bind(2, user_id);
            if (!del->run()) every_row_removed = false;
        }
        auto stmt = db->prepare(kInsertBatchRow);
        if (!stmt) return std::unexpected(stmt.error());
        stmt->bind(1, user_id)
            .bind(2, req.batch_title)
            .bind(3, path_text(zip_path))
            .bind(4, sign_method_label(req.sign_method))
            .bind(5, std::nullopt)
            .bind(6, now_rfc3339())
            .bind(7, count);
        if (auto done = stmt->run(); !done) return done;
        return db->exec("COMMIT");
    };
    if (auto done = insert(); !done) {
        (void)db->exec("ROLLBACK");
        log::warn(log::kSign, "Failed to insert batch record: {}", done.error());
        return false;
    }
    log::info(log::kSign, "Batch history record inserted");
    return every_row_removed;
}

// Only a regular file of this user that lies directly in the signed-output
// folder, reached the checked way, is ours to delete: it goes from the handle
// of the folder the archive was written to. Anything elsewhere stays. The
// files that a link of another user on the way kept, for the reply: which,
// where and why ("a.pdf, b.pdf in {folder} ({why})"); "" when none.
std::string delete_single_files(const std::vector<std::string>& archived, const platform::Folder& folder,
                                const fs::path& zip_path) {
    struct Kept {
        fs::path folder;
        std::string why;
        std::vector<std::string> names;
    };
    std::vector<Kept> kept;
    for (const auto& p : archived) {
        if (fs::path(p).filename() == zip_path.filename()) continue;
        auto removed = platform::remove_own_file_in(folder, p);
        if (removed || removed.error().err != 0) continue;  // a file that cannot be removed simply stays
        const std::string why = platform::link_error_text(removed.error());
        log::warn(log::kSign, "Single file kept: {}: {}", p, why);
        const fs::path where = fs::path(p).parent_path();
        auto group =
            std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.folder == where && k.why == why; });
        if (group == kept.end()) group = kept.insert(kept.end(), Kept{where, why, {}});
        group->names.push_back(fs::path(p).filename().native());
    }
    std::string text;
    for (const auto& k : kept)
        text += fmt::format("{}{} in {} ({})", text.empty() ? "" : "; ", fmt::join(k.names, ", "), k.folder.native(),
                            k.why);
    return text;
}

}  // namespace

FinalizeBatchResponse finalize_batch_zip(FinalizeBatchRequest req) {
    log::info(log::kSign, "Finalizing batch: title={}, {} files, {} temp records", req.batch_title,
              req.signed_paths.size(), req.temp_document_ids.size());
    if (req.signed_paths.empty()) return failure("No files to zip");

    const fs::path out_dir = signed_output_dir();
    const std::string name = batch_archive_name(req.batch_title, file_timestamp());
    // A failed archive never gets a name: the hidden file goes with `file`.
    auto folder = platform::open_write_folder(out_dir, false);
    if (!folder) return failure(fmt::format("Failed to create ZIP file: {}", platform::link_error_text(folder.error())));
    auto file = platform::PartialFile::create(*folder);
    if (!file) return failure(fmt::format("Failed to create ZIP file: {}", os_error_text(file.error())));

    // Streamed to the file entry by entry: only one document is in memory.
    zip::Writer writer(file->fd(), std::chrono::system_clock::now());
    zip::EntryNamer namer;
    std::vector<std::string> archived;
    std::vector<std::string> not_archived;
    for (const auto& path : req.signed_paths) {
        if (path.find('\0') != std::string::npos) {
            log::warn(log::kSign, "File not found, skipping: {}", debug_text(path));
            continue;
        }
        // Read only what the user made: reached the checked way and read from
        // the handle that was judged, so another user's link or file put at
        // the name never lands in the archive.
        auto file = platform::open_own_file(path);
        if (!file) {
            const auto& e = file.error();
            if (e.err == ENOENT) {
                log::warn(log::kSign, "File not found, skipping: {}", path);
            } else if (e.err == 0 || (e.err == EPERM && e.mode != 0)) {
                not_archived.push_back(fmt::format("{}: not archived", platform::refusal_text(path, e)));
                log::warn(log::kSign, "Single file refused: {}", not_archived.back());
            } else {
                log::warn(log::kSign, "Failed to read {}: {}", path, os_error_text(e.err));
            }
            continue;
        }
        auto data = platform::read_whole(*file);
        if (!data) {
            log::warn(log::kSign, "Failed to read {}: {}", path, data.error());
            continue;
        }
        const std::string entry = namer.take(path);
        std::expected<void, std::string> added;
        try {
            added = writer.add(entry, *data);
        } catch (const std::bad_alloc&) {
            added = std::unexpected(os_error_text(ENOMEM));
        }
        if (!added) {
            log::warn(log::kSign, "Failed to write zip entry {}: {}", entry, added.error());
            continue;
        }
        archived.push_back(path);
    }
    const auto count = static_cast<int32_t>(archived.size());

    auto zip_path = complete_archive(writer, *file, out_dir, name);
    if (!zip_path) return failure(fmt::format("Failed to finalize ZIP: {}", zip_path.error()));
    log::info(log::kSign, "ZIP created at: {} with {} files", debug_text(path_text(*zip_path)), count);

    // The single files go only once no history row names them any more;
    // otherwise they stay with their rows, beside the archive.
    const bool rows_replaced = !req.user_id || record_batch(*req.user_id, req, *zip_path, count);
    std::string kept;
    if (rows_replaced) kept = delete_single_files(archived, *folder, *zip_path);
    else log::warn(log::kSign, "Single files kept: their history rows still name them");

    FinalizeBatchResponse r;
    r.success = true;
    r.message = fmt::format("Batch of {} PDFs zipped", count);
    for (const auto& refused : not_archived) r.message += fmt::format("; {}", refused);
    if (!kept.empty()) r.message += fmt::format("; single files kept: {}", kept);
    r.zip_path = path_text(*zip_path);
    r.file_count = count;
    r.single_files_kept = !kept.empty();
    r.kept_why = std::move(kept);
    r.not_archived = std::move(not_archived);
    return r;
}

}  // namespace sealdesk::sign
