// finalize_batch_zip: packs a batch's signed files into one archive, replaces
// their history rows by one batch row and removes the single files.
#include "lib/clock.hpp"
#include "lib/db.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/zip_writer.hpp"
#include "platform/process.hpp"
#include "sign/commands.hpp"
#include "sign/signed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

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

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    std::string data;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        data.append(buf, static_cast<size_t>(n));
    }
}

// The archive must be on disk for good before any single file goes away.
std::expected<void, std::string> write_archive(NewFile& file, const std::string& bytes) {
    if (auto w = write_all(file.fd.get(), bytes); !w) return w;
    if (::fsync(file.fd.get()) != 0) return std::unexpected(os_error_text(errno));
    if (::close(file.fd.release()) != 0) return std::unexpected(os_error_text(errno));
    // The new directory entry too.
    platform::Fd dir(::open(file.path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Replaces the single rows by the batch row, all or nothing.
void record_batch(int32_t user_id, const FinalizeBatchRequest& req, const fs::path& zip_path, int32_t count) {
    auto db = open_db();
    if (!db) {
        log::warn(log::kSign, "DB open failed for batch record: {}", db.error());
        return;
    }
    auto insert = [&]() -> std::expected<void, std::string> {
        if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return begun;
        for (int32_t id : req.temp_document_ids) {
            // A row that cannot be removed stays; the others still go.
            if (auto del = db->prepare(kDeleteSingleRow)) {
                del->bind(1, id).bind(2, user_id);
                (void)del->run();
            }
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
        return;
    }
    log::info(log::kSign, "Batch history record inserted");
}

// Only a regular file that really lies directly in the signed-output folder
// is ours to delete; anything reached through a link or elsewhere stays.
void delete_single_files(const std::vector<std::string>& archived, const fs::path& out_dir, const fs::path& zip_path) {
    std::error_code ec;
    const fs::path real_dir = fs::canonical(out_dir, ec);
    if (ec) return;
    const fs::path real_zip = fs::canonical(zip_path, ec);
    for (const auto& p : archived) {
        const fs::path real = fs::canonical(p, ec);
        if (ec || real == real_zip || real.parent_path() != real_dir) continue;
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlink(real.c_str());  // a file that cannot be removed simply stays
    }
}

}  // namespace

FinalizeBatchResponse finalize_batch_zip(FinalizeBatchRequest req) {
    log::info(log::kSign, "Finalizing batch: title={}, {} files, {} temp records", req.batch_title,
              req.signed_paths.size(), req.temp_document_ids.size());
    if (req.signed_paths.empty()) return failure("No files to zip");

    const fs::path out_dir = signed_output_dir();
    const std::string name = fmt::format("{}_{}.zip", sanitize_batch_title(req.batch_title), file_timestamp());
    auto file = create_new_file(out_dir, name);
    if (!file) return failure(fmt::format("Failed to create ZIP file: {}", file.error()));

    zip::Writer writer(std::chrono::system_clock::now());
    zip::EntryNamer namer;
    std::vector<std::string> archived;
    for (const auto& path : req.signed_paths) {
        struct stat st {};
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
            log::warn(log::kSign, "File not found, skipping: {}", path);
            continue;
        }
        const std::string entry = namer.take(path);
        auto data = read_whole_file(path);
        if (!data) {
            log::warn(log::kSign, "Failed to read {}: {}", path, data.error());
            continue;
        }
        if (auto added = writer.add(entry, *data); !added) {
            log::warn(log::kSign, "Failed to write zip entry {}: {}", entry, added.error());
            continue;
        }
        archived.push_back(path);
    }
    const auto count = static_cast<int32_t>(archived.size());

    auto bytes = writer.finish();
    if (!bytes) return failure(fmt::format("Failed to finalize ZIP: {}", bytes.error()));
    if (auto written = write_archive(*file, *bytes); !written)
        return failure(fmt::format("Failed to finalize ZIP: {}", written.error()));
    log::info(log::kSign, "ZIP created at: {} with {} files", debug_text(path_text(file->path)), count);

    if (req.user_id) record_batch(*req.user_id, req, file->path, count);
    delete_single_files(archived, out_dir, file->path);

    FinalizeBatchResponse r;
    r.success = true;
    r.message = fmt::format("Batch of {} PDFs zipped", count);
    r.zip_path = path_text(file->path);
    r.file_count = count;
    return r;
}

}  // namespace sealdesk::sign
