#include "lib/db.hpp"

#include "platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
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

std::expected<Db, std::string> open_db() { return open_db_at(db_path()); }


namespace {

// Files whose schema this process has already made sure of, by path, with
// the file's identity and its schema cookie then: a connection to the same
// file with the same cookie skips the dozen schema statements.
struct SchemaSeen {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t cookie = 0;
};

struct SchemasSeen {
    std::mutex mutex;
    std::map<std::string, SchemaSeen> by_path;
};

SchemasSeen& schemas_seen() {
    static auto* seen = new SchemasSeen;  // never destroyed: a command may still run at exit
    return *seen;
}

std::optional<int64_t> schema_cookie(Db& db) {
    auto stmt = db.prepare("PRAGMA schema_version");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->int64(0);
}

bool schema_already_seen(const std::string& name, Db& db) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return false;
    auto cookie = schema_cookie(db);  // fails on a file that is no database
    if (!cookie) return false;
    auto& seen = schemas_seen();
    std::lock_guard lk(seen.mutex);
    auto it = seen.by_path.find(name);
    return it != seen.by_path.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
           it->second.cookie == *cookie;
}

void remember_schema(const std::string& name, Db& db) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return;
    auto cookie = schema_cookie(db);
    if (!cookie) return;
    auto& seen = schemas_seen();
    std::lock_guard lk(seen.mutex);
    seen.by_path[name] = {st.st_dev, st.st_ino, *cookie};
}

}  // namespace

std::expected<Db, std::string> open_db_at(const fs::path& file) {
    const std::string& name = file.native();
    if (name.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL character"));

    // Create the file owner-only before SQLite sees it; SQLite gives its
    // journal the same mode.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    // An existing file (and journal) keeps no wider access than a new one.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) owner_only(name + suffix, 0600);

    sqlite3* h = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(name.c_str(), &h, flags, nullptr);
    Db db(h);
    if (rc != SQLITE_OK) {
        return std::unexpected(h ? std::string(sqlite3_errmsg(h)) : std::string(sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(h, 5000);
    // Debian's SQLite leaves enforcement off; switch it on for every connection.
    sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
    // A write-ahead log synced at every commit: a row answered as written
    // survives a power cut, at one sync per commit while the log stays open
    // (see held_db). The last connection to close copies the log into app.db
    // and removes it, so between batches app.db alone holds every row. A file
    // that cannot switch now keeps its mode.
    (void)db.exec("PRAGMA journal_mode=WAL");
    (void)db.exec("PRAGMA synchronous=FULL");
    if (schema_already_seen(name, db)) return db;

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
    remember_schema(name, db);
    return db;
}

namespace {

struct HeldLog {
    dev_t dev = 0;
    ino_t ino = 0;
    Db db{nullptr};
};

struct HeldLogs {
    std::mutex mutex;
    std::map<std::string, HeldLog> by_path;
};

// Never destroyed, so a command still running at exit finds it; its
// connections close at exit like any other, so a batch that was never ended
// still leaves app.db complete.
HeldLogs& held() {
    static HeldLogs* logs = [] {
        auto* made = new HeldLogs;
        std::atexit([] {
            std::lock_guard lk(held().mutex);
            held().by_path.clear();
        });
        return made;
    }();
    return *logs;
}

}  // namespace

std::expected<HeldDb, std::string> held_db(const fs::path& file) {
    std::unique_lock lk(held().mutex);
    auto& by_path = held().by_path;
    struct stat st {};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    auto it = by_path.find(file.native());
    if (it != by_path.end() && exists && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
        return HeldDb(std::move(lk), it->second.db);
    if (it != by_path.end()) {
        // The path names another file now: closing must not fold the old
        // file's log into anything, nor remove a log by the path's name.
        sqlite3_db_config(it->second.db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        by_path.erase(it);
    }
    // Opening reads the schema, which opens the log and takes the shared lock
    // that keeps other connections' closes from checkpointing it.
    auto db = open_db_at(file);
    if (!db) return std::unexpected(db.error());
    if (::stat(file.c_str(), &st) != 0) return std::unexpected(std::string("the database file vanished"));
    auto& slot = by_path[file.native()];
    slot = {st.st_dev, st.st_ino, std::move(*db)};
    return HeldDb(std::move(lk), slot.db);
}

void release_log(const fs::path& file) {
    std::lock_guard lk(held().mutex);
    held().by_path.erase(file.native());  // the last connection to close checkpoints the log into app.db
}

}  // namespace sealdesk
