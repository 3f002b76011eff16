#include "lib/db.hpp"

#include "lib/db_files.hpp"
#include "lib/log.hpp"
#include "platform/folders.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace fs = std::filesystem;

namespace sealdesk {

const char* const kCreateUsers = R"(CREATE TABLE IF NOT EXISTS users (
            id              INTEGER PRIMARY KEY AUTOINCREMENT,
            full_name       TEXT NOT NULL,
            email           TEXT NOT NULL UNIQUE,
            password_hash   TEXT NOT NULL,
            created_at      TEXT NOT NULL,
            last_login_at   TEXT,
            is_active       INTEGER NOT NULL DEFAULT 1
        ))";

const char* const kCreateSessions = R"(CREATE TABLE IF NOT EXISTS sessions (
            id              INTEGER PRIMARY KEY AUTOINCREMENT,
            user_id         INTEGER NOT NULL,
            token           TEXT NOT NULL UNIQUE,
            created_at      TEXT NOT NULL,
            expires_at      TEXT NOT NULL,
            FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
        ))";

const char* const kCreateDocuments = R"(CREATE TABLE IF NOT EXISTS documents (
            id              INTEGER PRIMARY KEY AUTOINCREMENT,
            user_id         INTEGER NOT NULL,
            title           TEXT NOT NULL,
            original_path   TEXT,
            signed_path     TEXT NOT NULL,
            sign_method     TEXT NOT NULL,
            page_count      INTEGER,
            created_at      TEXT NOT NULL,
            is_batch        INTEGER NOT NULL DEFAULT 0,
            file_count      INTEGER NOT NULL DEFAULT 1,
            FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
        ))";

// Every column the history lists, in the order it lists them: the listing
// walks this index alone, front to back, and never seeks into the table.
const char* const kIndexDocumentsByUser =
    "CREATE INDEX IF NOT EXISTS documents_listing ON documents "
    "(user_id, created_at, title, signed_path, sign_method, page_count, is_batch, file_count)";
// The narrower index of earlier versions, which the one above replaces.
const char* const kDropOldDocumentsIndex = "DROP INDEX IF EXISTS documents_by_user";

const char* const kAddIsBatch = "ALTER TABLE documents ADD COLUMN is_batch INTEGER NOT NULL DEFAULT 0";
const char* const kAddFileCount = "ALTER TABLE documents ADD COLUMN file_count INTEGER NOT NULL DEFAULT 1";

const char* const kCreateUserSettings = R"(CREATE TABLE IF NOT EXISTS user_settings (
            user_id                 INTEGER PRIMARY KEY,
            download_location_mode  TEXT NOT NULL DEFAULT 'ask',
            default_download_folder TEXT,
            default_signature_image TEXT,
            show_verified_badge     INTEGER NOT NULL DEFAULT 1,
            updated_at              TEXT NOT NULL,
            FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
        ))";

const char* const kCreateSavedCustomFields = R"(CREATE TABLE IF NOT EXISTS saved_custom_fields (
            id          INTEGER PRIMARY KEY AUTOINCREMENT,
            user_id     INTEGER NOT NULL,
            label       TEXT NOT NULL DEFAULT '',
            value       TEXT NOT NULL DEFAULT '',
            created_at  TEXT NOT NULL,
            FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
        ))";

std::expected<void, std::string> Db::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errmsg(h_);
        sqlite3_free(err);
        return std::unexpected(text);
    }
    return {};
}

std::expected<Stmt, std::string> Db::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(h_)));
    }
    return Stmt(s, h_);
}

std::expected<bool, std::string> Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

std::expected<void, std::string> Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

std::optional<int64_t> Stmt::int64(int col) const {
    if (type(col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s_, col);
}

std::optional<std::string> Stmt::text(int col) const {
    if (type(col) != SQLITE_TEXT) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s_, col)));
}

namespace {

// Takes group and other access away from a file or folder we own; nothing
// when it is missing or already owner-only.
void owner_only(const fs::path& p, mode_t mode) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    ::chmod(p.c_str(), mode);
}

}  // namespace

fs::path db_path() {
    auto base = platform::user_data_dir().value_or(fs::path("."));
    fs::path dir = base / "CorvaneOfflineSigner";
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);  // a failure shows up when the file is opened
    // Password hashes and signature images live here: owner only, also for a
    // folder that an earlier version or the user left more open.
    owner_only(dir, 0700);
    return dir / "app.db";
}

std::expected<Db, std::string> open_db(std::chrono::milliseconds busy_wait) { return open_db_at(db_path(), busy_wait); }

namespace {
std::atomic<std::chrono::milliseconds::rep> recording_wait_ms{kRecordingBusyWait.count()};
}  // namespace

std::chrono::milliseconds recording_busy_wait() { return std::chrono::milliseconds(recording_wait_ms.load()); }
void set_recording_busy_wait(std::chrono::milliseconds wait) { recording_wait_ms.store(wait.count()); }


namespace {

// Bytes 18 and 19 of the file's header are 2 in write-ahead-log mode, which
// stays with the file; 1 for the rollback journal. Read through the
// connection's own descriptor: no statement asks for the mode, and no other
// descriptor of the file is opened and closed (see create_owner_only).
bool left_in_wal_mode(sqlite3* h) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(h, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    unsigned char header[20] = {};
    return file->pMethods->xRead(file, header, sizeof header, 0) == SQLITE_OK && header[18] == 2 && header[19] == 2;
}

// Makes a missing database file, owner-only from its first moment. Closing
// any descriptor of a file drops every lock that this process holds on it,
// those of other connections (threads) included, and another process then
// writes beside them. So the file is made under a name of its own and gets
// its real name only after that descriptor is closed. Where neither way of
// naming works, SQLite makes it in our owner-only folder.
void create_owner_only(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 || errno != ENOENT) return;
    std::string temp = name + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return;  // the opening that follows says why
    ::close(fd);
    // Never replaces a file that another opening made meanwhile.
    const bool renamed = ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
    if (!renamed && (errno == EINVAL || errno == ENOSYS)) (void)::link(temp.c_str(), name.c_str());
    if (!renamed) ::unlink(temp.c_str());
}

// An earlier build kept app.db in write-ahead-log mode. Switching back folds
// the log into the file and removes it, once; a file that another program
// holds open in that mode stays as it is until a later opening.
void back_to_rollback_journal(Db& db, const std::string& name) {
    if (auto r = db.exec("PRAGMA journal_mode=DELETE"); !r) {
        log::warn(log::kLib, "Database {} is in write-ahead-log mode and could not switch back: {}", name, r.error());
        return;
    }
    log::info(log::kLib, "Database {} switched back from write-ahead-log mode to the rollback journal", name);
}

// Retries a locked database with short sleeps until about `limit_ms` have
// been slept. Short, so that a waiter is not left behind while other
// connections take the lock in turn; SQLite's own timeout sleeps up to 100 ms.
int wait_while_busy(void* limit_ms, int tries) {
    constexpr int kLongestSleepMs = 10;
    const auto limit = reinterpret_cast<uintptr_t>(limit_ms);
    // The sleeps so far: 1, 2, ... 10, 10, ... ms.
    const uintptr_t n = static_cast<uintptr_t>(tries);
    const uintptr_t slept = n <= kLongestSleepMs ? n * (n + 1) / 2 : 55 + (n - kLongestSleepMs) * kLongestSleepMs;
    if (slept >= limit) return 0;
    sqlite3_sleep(static_cast<int>(std::min<uintptr_t>(n + 1, kLongestSleepMs)));
    return 1;
}

}  // namespace

std::expected<Db, std::string> open_db_at(const fs::path& file, std::chrono::milliseconds busy_wait) {
    const std::string& name = file.native();
    if (name.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL character"));

    // Owner-only before SQLite sees it; SQLite gives its journal the same mode.
    create_owner_only(name);
    // An existing file (and journal) keeps no wider access than a new one.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) owner_only(name + suffix, 0600);

    sqlite3* h = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // Through the file layer that keeps a closing connection from dropping
    // another thread's lock (db_files.cpp).
    int rc = sqlite3_open_v2(name.c_str(), &h, flags, guarded_files_name());
    Db db(h);
    if (rc != SQLITE_OK) {
        return std::unexpected(h ? std::string(sqlite3_errmsg(h)) : std::string(sqlite3_errstr(rc)));
    }
    sqlite3_busy_handler(h, wait_while_busy,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(std::max<int64_t>(busy_wait.count(), 0))));
    // Debian's SQLite leaves enforcement off; switch it on for every connection.
    sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
    if (left_in_wal_mode(h)) back_to_rollback_journal(db, name);

    for (const char* sql : {kCreateUsers, kCreateSessions, kCreateDocuments}) {
        if (auto r = db.exec(sql); !r) return std::unexpected(r.error());
    }
    // Older files lack these columns; on current files they fail, as expected.
    (void)db.exec(kAddIsBatch);
    (void)db.exec(kAddFileCount);
    for (const char* sql : {kCreateUserSettings, kCreateSavedCustomFields}) {
        if (auto r = db.exec(sql); !r) return std::unexpected(r.error());
    }
    // The history lists a user's rows newest first: read in that order from
    // the index instead of sorting them all on every call.
    (void)db.exec(kIndexDocumentsByUser);
    (void)db.exec(kDropOldDocumentsIndex);
    return db;
}

}  // namespace sealdesk
