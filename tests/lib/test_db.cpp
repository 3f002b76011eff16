// app.db: location, modes, schema texts (read back with the sqlite3 tool),
// foreign keys, the old-file column additions and the busy wait.
#include "lib/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace sealdesk;

namespace {

std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sealdesk-db-XXXXXX";
        home_ = mkdtemp(tmpl);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(home_); }
    fs::path file() const { return home_ / "data" / "CorvaneOfflineSigner" / "app.db"; }
    std::string sql(const std::string& q) { return sh("sqlite3 '" + file().string() + "' \"" + q + "\" 2>&1"); }
    fs::path home_;
};

}  // namespace

TEST_F(DbTest, FirstOpenCreatesFolderFileAndSchemaOwnerOnly) {
    ASSERT_TRUE(open_db());
    EXPECT_EQ(db_path(), file());
    struct stat st{};
    ASSERT_EQ(stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // SQLite keeps each statement's text from "CREATE TABLE"; ours must read back byte for byte.
    auto stored = [](const char* create) {
        std::string s(create);
        return "CREATE TABLE " + s.substr(std::string("CREATE TABLE IF NOT EXISTS ").size()) + "\n";
    };
    for (auto [name, text] : {std::pair{"users", kCreateUsers}, {"sessions", kCreateSessions},
                              {"documents", kCreateDocuments}, {"user_settings", kCreateUserSettings},
                              {"saved_custom_fields", kCreateSavedCustomFields}}) {
        EXPECT_EQ(sql(std::string("SELECT sql FROM sqlite_master WHERE type='table' AND name='") + name + "'"),
                  stored(text))
            << name;
    }
    EXPECT_EQ(std::string(kCreateUsers).size(), 375u);
    EXPECT_EQ(std::string(kCreateSessions).size(), 365u);
    EXPECT_EQ(std::string(kCreateDocuments).size(), 585u);
    EXPECT_EQ(std::string(kCreateUserSettings).size(), 446u);
    EXPECT_EQ(std::string(kCreateSavedCustomFields).size(), 371u);
    // A second opening of an up-to-date file succeeds too.
    EXPECT_TRUE(open_db());
}

// A folder and file left wider open (an earlier version, the user's umask)
// are made owner-only when the database is opened; the rows stay.
TEST_F(DbTest, LooserModesAreTightenedAtOpening) {
    fs::create_directories(file().parent_path());
    sql("CREATE TABLE keep(x); INSERT INTO keep VALUES (42);");
    ASSERT_EQ(chmod(file().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(file().c_str(), 0644), 0);
    ASSERT_TRUE(open_db());
    EXPECT_EQ(sh("stat -c %a '" + file().parent_path().string() + "' '" + file().string() + "'"), "700\n600\n");
    EXPECT_EQ(sql("SELECT x FROM keep"), "42\n");
}

TEST_F(DbTest, ForeignKeysAreEnforcedAndCascade) {
    auto db = open_db();
    ASSERT_TRUE(db);
    auto bad = db->exec("INSERT INTO documents (user_id, title, signed_path, sign_method, created_at) "
                        "VALUES (42, 't', '/x', 'Image', 'now')");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "FOREIGN KEY constraint failed");

    ASSERT_TRUE(db->exec("INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('A', 'a@x', 'h', 'now')"));
    ASSERT_TRUE(db->exec("INSERT INTO documents (user_id, title, signed_path, sign_method, created_at) "
                         "VALUES (1, 't', '/x', 'Image', 'now')"));
    ASSERT_TRUE(db->exec("INSERT INTO saved_custom_fields (user_id, created_at) VALUES (1, 'now')"));
    ASSERT_TRUE(db->exec("DELETE FROM users WHERE id = 1"));
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM documents) + (SELECT COUNT(*) FROM saved_custom_fields)"), "0\n");
}

TEST_F(DbTest, OlderDocumentsTableGainsTheTwoColumns) {
    fs::create_directories(file().parent_path());
    sql("CREATE TABLE documents (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, title TEXT NOT NULL, "
        "original_path TEXT, signed_path TEXT NOT NULL, sign_method TEXT NOT NULL, page_count INTEGER, "
        "created_at TEXT NOT NULL); INSERT INTO documents (user_id, title, signed_path, sign_method, created_at) "
        "VALUES (1, 't', '/x', 'Image', 'now')");
    ASSERT_TRUE(open_db());
    EXPECT_EQ(sql("SELECT is_batch, file_count FROM documents"), "0|1\n");
}

TEST_F(DbTest, NotADatabaseFails) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << std::string(4096, 'x');
    auto db = open_db();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "file is not a database");
}

TEST_F(DbTest, NoDataFolderFallsBackToTheWorkingFolder) {
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    auto cwd = fs::current_path();
    fs::current_path(home_);
    auto p = db_path();
    fs::current_path(cwd);
    // Without HOME the passwd entry still names a home; either way the file is app.db in our folder.
    EXPECT_EQ(p.filename(), "app.db");
    EXPECT_EQ(p.parent_path().filename(), "CorvaneOfflineSigner");
}

TEST_F(DbTest, AWriterWaitsForAnotherConnectionsLock) {
    ASSERT_TRUE(open_db());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
    // Its COMMIT needs the waiter's brief read locks gone, as any connection of ours would wait for.
    sqlite3_busy_timeout(other, 30000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO users (full_name, email, password_hash, created_at) "
                                  "VALUES ('B', 'b@x', 'h', 'now')", nullptr, nullptr, nullptr), SQLITE_OK);
    int committed = -1;
    std::thread release([other, &committed] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        committed = sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    auto start = std::chrono::steady_clock::now();
    auto db = open_db();
    ASSERT_TRUE(db);
    auto r = db->exec("INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('C', 'c@x', 'h', 'now')");
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    EXPECT_EQ(committed, SQLITE_OK);
    EXPECT_TRUE(r) << r.error();
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "2\n");
}

// SQLite's file layer closes descriptors through this, with a pause when it
// is app.db's: the moment between a closing connection's look at the locks
// and its close grows from nanoseconds to a millisecond, so that a lock taken
// by another thread in between is the rule rather than a rare chance.
struct stat slow_closed {};
sqlite3_syscall_ptr real_close = nullptr;
int slow_close(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == slow_closed.st_ino && st.st_dev == slow_closed.st_dev)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return reinterpret_cast<int (*)(int)>(real_close)(fd);
}

// Connections of this process open and close on many threads while another
// process writes: no lock of this process is lost on the way, so no write
// lands beside another one. Checked by the sqlite3 tool: the file is whole
// and holds every row that either side was told was written.
TEST_F(DbTest, ThreadsOpeningAndClosingBesideAnotherWriterKeepTheFileWhole) {
    ASSERT_TRUE(open_db());
    ASSERT_EQ(::stat(file().c_str(), &slow_closed), 0);
    sqlite3_vfs* files = sqlite3_vfs_find("unix");
    ASSERT_NE(files, nullptr);
    real_close = files->xGetSystemCall(files, "close");
    ASSERT_EQ(files->xSetSystemCall(files, "close", reinterpret_cast<sqlite3_syscall_ptr>(slow_close)), SQLITE_OK);
    struct Restore {
        sqlite3_vfs* files;
        ~Restore() { files->xSetSystemCall(files, "close", nullptr); }
    } restore{files};
    constexpr int kOther = 3000, kThreads = 12, kEach = 150;
    const fs::path script = home_ / "other.sql";
    {
        std::ofstream out(script);
        out << ".timeout 120000\n";
        for (int i = 0; i < kOther; ++i)
            out << "INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('o', 'o" << i
                << "@x', 'h', 'now');\n";
    }
    std::thread other([&] { sh("sqlite3 '" + file().string() + "' < '" + script.string() + "' 2>&1"); });
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach && failures[t].empty(); ++i) {
                auto db = open_db(kRecordingBusyWait);
                if (!db) { failures[t] = db.error(); break; }
                auto r = db->exec(("INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('t', 't" +
                                   std::to_string(t) + "-" + std::to_string(i) + "@x', 'h', 'now')").c_str());
                if (!r) failures[t] = r.error();
            }
        });
    }
    for (auto& t : threads) t.join();
    other.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), std::to_string(kOther + kThreads * kEach) + "\n");
}
