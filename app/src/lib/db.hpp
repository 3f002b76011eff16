#pragma once
// The local database file app.db: where it lies, how a connection is opened,
// and thin RAII owners for a connection and a statement.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sealdesk {

class Stmt;

// One connection, owned by the command (or start-up step) that opened it.
class Db {
public:
    explicit Db(sqlite3* h) : h_(h) {}
    Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Db& operator=(Db&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { if (h_) sqlite3_close_v2(h_); }

    sqlite3* get() const { return h_; }
    std::expected<void, std::string> exec(const char* sql);
    std::expected<Stmt, std::string> prepare(std::string_view sql);
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
    int changes() const { return sqlite3_changes(h_); }
    std::string error_text() const { return sqlite3_errmsg(h_); }

private:
    sqlite3* h_;
};

// A prepared statement; bind indexes start at 1, column indexes at 0.
// Column readers look at the stored type first and never convert silently.
class Stmt {
public:
    Stmt(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
    Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), db_(o.db_) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { if (s_) sqlite3_finalize(s_); }

    Stmt& bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); return *this; }
    Stmt& bind(int i, int v) { sqlite3_bind_int64(s_, i, v); return *this; }
    Stmt& bind(int i, bool v) { sqlite3_bind_int64(s_, i, v ? 1 : 0); return *this; }
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return *this;
    }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullopt_t) { sqlite3_bind_null(s_, i); return *this; }
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) { return v ? bind(i, *v) : bind(i, std::nullopt); }

    // true: a row is ready; false: done.
    std::expected<bool, std::string> step();
    // Runs to the end, for statements without rows.
    std::expected<void, std::string> run();

    int type(int col) const { return sqlite3_column_type(s_, col); }
    bool is_null(int col) const { return type(col) == SQLITE_NULL; }
    // The value when the column holds an integer, else nullopt.
    std::optional<int64_t> int64(int col) const;
    // The value when the column holds text, else nullopt.
    std::optional<std::string> text(int col) const;

private:
    sqlite3_stmt* s_;
    sqlite3* db_;
};

// How long a connection waits for another connection's lock (this process's
// or another's) before it answers "database is locked". Commands that run on
// the window's thread keep the short wait; recording a signed document, which
// runs as a task, waits as long as a signing may take.
inline constexpr std::chrono::milliseconds kBusyWait{std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kRecordingBusyWait{std::chrono::seconds(300)};
// The wait that recording uses: kRecordingBusyWait unless a test shortened it.
std::chrono::milliseconds recording_busy_wait();
void set_recording_busy_wait(std::chrono::milliseconds wait);

// Path of app.db; creates the data folder (0700) when it cannot be examined.
std::filesystem::path db_path();
// Opens app.db (creating it 0600) and makes sure the schema is there.
std::expected<Db, std::string> open_db(std::chrono::milliseconds busy_wait = kBusyWait);
// Same, for a given file (tests, tools).
std::expected<Db, std::string> open_db_at(const std::filesystem::path& file,
                                          std::chrono::milliseconds busy_wait = kBusyWait);

// The schema statements, in the order they run.
extern const char* const kCreateUsers;
extern const char* const kCreateSessions;
extern const char* const kCreateDocuments;
extern const char* const kIndexDocumentsByUser;
extern const char* const kDropOldDocumentsIndex;
extern const char* const kAddIsBatch;
extern const char* const kAddFileCount;
extern const char* const kCreateUserSettings;
extern const char* const kCreateSavedCustomFields;

}  // namespace sealdesk
