// open_file_in_default_app with a recording xdg-open first on PATH.
#include "harness.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace sealdesk::test;
using namespace std::chrono_literals;

namespace {

// Fixture that puts a recording xdg-open script first on PATH, so each open_file_in_default_app
// call leaves one argument file under records_ and opens nothing.
class OpenFile : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        bin_ = home() / "bin";
        fs::create_directories(bin_);
        // Writes its arguments, each ending in a NUL byte, to a file of its own.
        write_file(bin_ / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$RECORD_DIR/args.$$.tmp\" && "
                   "mv \"$RECORD_DIR/args.$$.tmp\" \"$RECORD_DIR/args.$$\"\n");
        // owner_all gives the script its execute bit; without it the opener found on PATH could
        // not be run.
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
        records_ = home() / "records";
        fs::create_directories(records_);
        // The script reads RECORD_DIR from its environment, so it must be set in this process
        // before any opener is spawned.
        setenv("RECORD_DIR", records_.c_str(), 1);
        // getenv gives null when PATH is unset; the empty string keeps both the concatenation
        // below and the restore in TearDown defined.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        // Restores PATH before the base teardown, so later tests no longer find this fixture's
        // script first, even after a test changed PATH itself.
        setenv("PATH", old_path_.c_str(), 1);
        CommandTest::TearDown();
    }

    // The arguments of the one recorded run, once it has finished.
    std::vector<std::string> recorded_args() {
        // Polls up to 200 times with 10 ms sleeps, about two seconds, because the opener may run
        // after the command has already answered.
        for (int i = 0; i < 200; ++i) {
            for (const auto& f : files_in(records_)) {
                // The script renames its .tmp file only after printf has finished, so skipping
                // .tmp names means a half-written record is never read.
                if (f.extension() == ".tmp") continue;
                const std::string raw = read_file(f);
                // Removing the record leaves records_ empty for the next case in the same test, so
                // each call reads only its own run.
                fs::remove(f);
                std::vector<std::string> args;
                // Splits on each NUL, which the script writes after every argument: "a b\0" gives
                // the single argument "a b", keeping spaces and quotes inside it.
                for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
                    args.push_back(raw.substr(start, end - start));
                return args;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the opener never ran";
        return {};
    }

    // Children of this process that have ended but were not reaped.
    static int zombie_children() {
        int zombies = 0;
        DIR* d = opendir("/proc");
        while (dirent* e = readdir(d)) {
            const std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
            // Fields are read after the last ')' because the process name in parentheses may
            // itself hold spaces or ')'; entries that are not processes have no stat text and are
            // skipped here.
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int ppid = 0;
            // After ')' come the state letter and the parent pid; only children of this test
            // process in state Z are counted.
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
                ++zombies;
        }
        closedir(d);
        return zombies;
    }

    fs::path bin_, records_;
    std::string old_path_;
};

}  // namespace

TEST_F(OpenFile, EveryPathArrivesAsOneArgument) {
    struct Case {
        std::string path;
        std::string arrives;
    };
    // Each path carries spaces, quotes, shell separators or a substitution and must arrive
    // unchanged as one argument; the only rewrite is the "./" put before a leading dash.
    const Case cases[] = {
        {"/tmp/signed file.pdf", "/tmp/signed file.pdf"},
        {"/tmp/it's \"quoted\".pdf", "/tmp/it's \"quoted\".pdf"},
        {"/tmp/a; touch pwned-semicolon", "/tmp/a; touch pwned-semicolon"},
        {"$(touch pwned-subst).pdf", "$(touch pwned-subst).pdf"},
        {"a & b | c > d.pdf", "a & b | c > d.pdf"},
        {"-n.pdf", "./-n.pdf"},  // never an option
        {"/does/not/exist.pdf", "/does/not/exist.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call("open_file_in_default_app", {{"filePath", c.path}});
        ASSERT_TRUE(r.ok) << r.text;
        // On success the command answers the JSON text null.
        EXPECT_EQ(r.text, "null");
        EXPECT_EQ(recorded_args(), std::vector<std::string>{c.arrives});
        // The log line names the path as given, not its "./"-prefixed form.
        EXPECT_EQ(log_lines_with("Opening file in default app: " + c.path).size(), 1u);
    }
    // These files would appear in the working directory only if a shell had run the text after the
    // semicolon or inside $(...).
    for (const char* trap : {"pwned-semicolon", "pwned-subst"}) EXPECT_FALSE(fs::exists(fs::current_path() / trap));
    // Every opener has been reaped.
    int zombies = 0;
    // Polls up to 100 times with 20 ms sleeps, about two seconds, for every spawned opener to be
    // reaped.
    for (int i = 0; i < 100 && (zombies = zombie_children()) > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zombies, 0);
}

TEST_F(OpenFile, RejectsOnlyWhenTheOpenerCannotStart) {
    const fs::path empty = home() / "empty-bin";
    fs::create_directories(empty);
    // With only an empty folder on PATH, xdg-open cannot be found; the spawn fails with errno 2
    // and the command rejects.
    setenv("PATH", empty.c_str(), 1);
    auto r = call("open_file_in_default_app", {{"filePath", "/tmp/x.pdf"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Failed to open file: No such file or directory (os error 2)");

    // A missing filePath is rejected while the arguments are read, before anything is spawned.
    auto missing = call("open_file_in_default_app", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text,
              "invalid args `filePath` for command `open_file_in_default_app`: command open_file_in_default_app "
              "missing required key filePath");
}
