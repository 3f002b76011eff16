#pragma once
// Shared by the account, history and settings tests: a private HOME with its
// XDG folders, calls through the real dispatcher on raw JSON, and the outside
// tools (sqlite3, unzip, python3) run through the shell.
#include "lib/db.hpp"
#include "root/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace testsupport {

namespace fs = std::filesystem;
using json = sealdesk::json_io::json;

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct ShellResult {
    int rc = -1;
    std::string out;
};

// Runs a shell command; standard output (and standard error when asked) captured.
inline ShellResult sh(const std::string& cmd) {
    ShellResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    int st = pclose(p);
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline void write_file(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Answer {
    bool ok = false;
    std::string text;  // reply JSON, or the rejection text
    json value() const { return json::parse(text); }
};

// Starts a command through the dispatcher; the future is the call's answer.
inline std::future<Answer> call_async(const std::string& name, const std::string& args_json) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    sealdesk::dispatch({name, json::parse(args_json),
                        sealdesk::Reply([promise](bool ok, std::string text) {
                            promise->set_value(Answer{ok, std::move(text)});
                        })});
    return fut;
}

inline Answer call(const std::string& name, const std::string& args_json) {
    return call_async(name, args_json).get();
}

// Each test gets its own HOME, data, config and Documents folders.
class IsolatedHome : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sealdesk-test-XXXXXX";
        home_ = mkdtemp(tmpl);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        write_file(home_ / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
        fs::create_directories(home_ / "Documents");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(home_, ec);
    }

    fs::path db_file() const { return home_ / "data" / "CorvaneOfflineSigner" / "app.db"; }
    // The schema exists before a test seeds rows with the sqlite3 tool.
    void ensure_db() { ASSERT_TRUE(sealdesk::open_db()); }
    // One statement or query through the sqlite3 tool; its output, rows "|"-separated.
    std::string sql(const std::string& q) {
        auto r = sh("sqlite3 " + quote(db_file().string()) + " " + quote(q) + " 2>&1");
        return r.out;
    }
    // A user row without going through Argon2 (fast fixtures); returns its id.
    int64_t add_user(const std::string& email) {
        ensure_db();
        sql("INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('U', '" + email +
            "', 'x', '2024-01-01T00:00:00+00:00')");
        return std::stoll(sql("SELECT id FROM users WHERE email = '" + email + "'"));
    }

    fs::path home_;
};

}  // namespace testsupport
