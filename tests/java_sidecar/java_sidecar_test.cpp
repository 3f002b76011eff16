// The engine process: where it is looked for, how it is launched, how its
// error output reaches the log and how the stop ends its whole group.
#include "java_sidecar/java_sidecar.hpp"
#include "lib/log.hpp"
#include "sign/engine_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sealdesk::java_sidecar::AppHandle;
using sealdesk::java_sidecar::start_java_engine;
using sealdesk::java_sidecar::stop_java_engine;

namespace {

// A stand-in runtime: records how it was started, hands over a key pin and an
// information line on its standard output, writes two lines to its error
// output (one ended by CRLF, one with bytes that are not UTF-8) and keeps a
// child of its own, as the engine's process tree would.
constexpr const char* kFakeJava = R"(#!/bin/sh
out="$SIDECAR_TEST_OUT"
pwd -P > "$out/cwd"
for a in "$@"; do printf '%s\n' "$a"; done > "$out/args"
fds=$(ls /proc/$$/fd); echo "$fds" > "$out/fds"
so=$(readlink /proc/$$/fd/1); echo "$so" > "$out/stdout"
si=$(readlink /proc/$$/fd/0); echo "$si" > "$out/stdin"
echo "watch=$SIGNER_WATCH_STDIN window=${SIGNER_PARENT_WINDOW-unset} arenas=${MALLOC_ARENA_MAX-unset}" > "$out/env"
printf 'quillcore-key sha256//AAAA\nready\tnow\n'
printf 'first line\r\nbad \377\376 bytes\nafter\n' >&2
sleep 300 &
echo $! > "$out/child.tmp" && mv "$out/child.tmp" "$out/child"
wait
)";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A jar (a zip archive) whose manifest names `class_path`, made by the zip tool.
void write_jar(const fs::path& jar, const std::string& class_path) {
    const fs::path staging = jar.parent_path() / ".jar-staging";
    std::string manifest = "Manifest-Version: 1.0\r\n";
    if (!class_path.empty()) {
        // Header lines are cut at 72 bytes and go on after a space, as the jar tool writes them.
        std::string line = "Class-Path: " + class_path;
        manifest += line.substr(0, 72) + "\r\n";
        for (size_t at = 72; at < line.size(); at += 71) manifest += " " + line.substr(at, 71) + "\r\n";
    }
    write_file(staging / "META-INF/MANIFEST.MF", manifest + "\r\n");
    fs::create_directories(jar.parent_path());
    const std::string cmd = "cd '" + staging.string() + "' && zip -qX '" + fs::absolute(jar).string() +
                            "' META-INF/MANIFEST.MF";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove_all(staging);
}

constexpr const char* kShortClassPath = "lib/a.jar";
// Long enough that its last entry goes on a continuation line.
constexpr const char* kLongClassPath =
    "lib/a.jar lib/pdfbox-with-a-long-name.jar lib/fontbox-with-a-long-name.jar lib/zz-last.jar";

// A whole engine in `folder`: the stand-in runtime (with the libraries a
// runtime loads), the archive and the libraries its Class-Path names.
void lay_out_engine(const fs::path& folder, const std::string& class_path = kShortClassPath,
                    const std::string& java = kFakeJava) {
    write_file(folder / "jre/bin/java", java, true);
    for (const char* lib : {"jre/lib/modules", "jre/lib/libjli.so", "jre/lib/server/libjvm.so"})
        write_file(folder / lib, "runtime");
    write_jar(folder / "quillcore.jar", class_path);
    std::istringstream entries(class_path);
    for (std::string entry; entries >> entry;) write_file(folder / entry, "library");
}

// Gone, or a zombie that only waits for init to reap it.
bool process_gone(pid_t pid) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

class EngineProcess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sidecar-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        work_ = root_ / "work";
        res_ = root_ / "res";
        dev_ = root_ / "src/app/binaries";
        out_ = root_ / "out";
        fs::create_directories(work_);
        fs::create_directories(res_);
        fs::create_directories(out_);
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
        setenv("SIDECAR_TEST_OUT", out_.c_str(), 1);

        // The log goes to standard error; keep it in a file we can read.
        log_path_ = root_ / "log.txt";
        std::fflush(stderr);
        saved_stderr_ = dup(STDERR_FILENO);
        int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        sealdesk::log::init("info", "never");
    }

    void TearDown() override {
        stop_java_engine();
        std::fflush(stderr);
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The resource folder res_, and dev_ as the development tree.
    AppHandle app() const {
        return AppHandle{[r = res_]() -> std::expected<fs::path, std::string> { return r; }, dev_};
    }

    std::string log_text() {
        std::fflush(stderr);
        return read_file(log_path_);
    }
    bool log_has(const std::string& s) { return log_text().find(s) != std::string::npos; }
    size_t count_of(const std::string& what) {
        const std::string text = log_text();
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::optional<pid_t> engine_pid() {
        const std::string key = "Java engine started, PID: ";
        std::string t = log_text();
        auto at = t.rfind(key);
        if (at == std::string::npos) return std::nullopt;
        return static_cast<pid_t>(std::stol(t.substr(at + key.size())));
    }

    std::vector<std::string> recorded_args() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(out_ / "args"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    bool engine_ran() {
        return eventually([&] { return fs::exists(out_ / "child"); });
    }

    fs::path root_, work_, res_, dev_, out_, old_cwd_, log_path_;
    int saved_stderr_ = -1;
};

std::string in_quotes(const fs::path& p) { return "\"" + p.string() + "\""; }

// Only folders fixed by where the program lives are searched: beside it
// (`binaries/`, then itself), then the development tree it was built in. The
// first whole folder that only this user or root can change is taken: its
// runtime, archive and the archive's libraries. A runtime in the working
// folder's app/binaries never runs.
TEST_F(EngineProcess, TheFirstWholeTrustedFolderIsTaken) {
    const fs::path B = res_ / "binaries";
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string found;   // the folder taken; empty: the start fails
        std::string passed;  // a "passed over" reason expected in the log, or the error
    };
    const std::string lib_gone = "no lib/zz-last.jar (in the Class-Path of quillcore.jar)";
    const std::vector<Case> cases = {
        {"nothing anywhere", [] {}, "",
         "java not found. Tried: [\"" + B.string() + ": no such folder\", \"" + res_.string() +
             ": no jre/bin/java\", \"" + dev_.string() + ": no such folder\"]"},
        {"runtime and archive without lib/ (its name on a continuation line)",
         [&] {
             lay_out_engine(B, kLongClassPath);
             fs::remove(B / "lib/zz-last.jar");
             lay_out_engine(dev_);
         },
         dev_, B.string() + "\" passed over: " + lib_gone},
        {"folder that its group can write to",
         [&] {
             lay_out_engine(B);
             lay_out_engine(res_);
             fs::permissions(B, fs::perms::group_write, fs::perm_options::add);
         },
         res_, "passed over: the folder is writable by its group"},
        {"runtime that others can write to, behind a link",
         [&] {
             lay_out_engine(root_ / "elsewhere");
             fs::create_directories(B);
             fs::create_directory_symlink(root_ / "elsewhere/jre", B / "jre");
             write_jar(B / "quillcore.jar", "");
             fs::permissions(root_ / "elsewhere/jre/bin/java", fs::perms::others_write, fs::perm_options::add);
             lay_out_engine(dev_);
         },
         dev_, "passed over: jre/bin/java is writable by others"},
        // Everything the runtime loads counts, not just its entry point.
        {"runtime library that others can write to",
         [&] {
             lay_out_engine(B);
             fs::permissions(B / "jre/lib/server/libjvm.so", fs::perms::others_write, fs::perm_options::add);
             lay_out_engine(res_);
         },
         res_, "passed over: jre/lib/server/libjvm.so is writable by others"},
        {"runtime library folder that its group can write to",
         [&] {
             lay_out_engine(B);
             fs::permissions(B / "jre/lib", fs::perms::group_write, fs::perm_options::add);
             lay_out_engine(res_);
         },
         res_, "passed over: jre/lib is writable by its group"},
        {"runtime library behind a link, that others can write to",
         [&] {
             lay_out_engine(B);
             write_file(root_ / "elsewhere/libjli.so", "runtime");
             fs::permissions(root_ / "elsewhere/libjli.so", fs::perms::others_write, fs::perm_options::add);
             fs::remove(B / "jre/lib/libjli.so");
             fs::create_symlink(root_ / "elsewhere/libjli.so", B / "jre/lib/libjli.so");
             lay_out_engine(res_);
         },
         res_, "passed over: jre/lib/libjli.so is writable by others"},
        {"runtime link to nothing, where others can put something",
         [&] {
             lay_out_engine(B);
             fs::create_directories(root_ / "elsewhere");
             fs::permissions(root_ / "elsewhere", fs::perms::all);
             fs::create_symlink(root_ / "elsewhere/not-yet", B / "jre/lib/libextra.so");
             // One to nothing where only this user can create it loads nothing.
             fs::create_symlink(root_ / "no-such/src.zip", B / "jre/lib/src.zip");
             lay_out_engine(res_);
         },
         res_, "passed over: jre/lib/libextra.so is a link to nothing in a folder writable by others"},
        {"runtime link to nothing where only this user can create it",
         [&] {
             lay_out_engine(B);
             fs::create_symlink(root_ / "no-such/src.zip", B / "jre/lib/src.zip");
             lay_out_engine(res_);
         },
         B, ""},
        {"library folder that others can write to",
         [&] {
             lay_out_engine(B);
             fs::permissions(B / "lib", fs::perms::others_write, fs::perm_options::add);
             lay_out_engine(res_);
         },
         res_, "passed over: lib is writable by others"},
        {"library that others can write to",
         [&] {
             lay_out_engine(B);
             fs::permissions(B / "lib/a.jar", fs::perms::others_write, fs::perm_options::add);
             lay_out_engine(res_);
         },
         res_, "passed over: lib/a.jar is writable by others"},
        {"archive that is not a zip", [&] {
             lay_out_engine(B);
             write_file(B / "quillcore.jar", "");
             lay_out_engine(dev_);
         },
         dev_, "passed over: quillcore.jar cannot be read"},
        {"runtime in one folder, archive in another (and the working folder's tree)",
         [&] {
             write_file(B / "jre/bin/java", kFakeJava, true);
             write_jar(res_ / "quillcore.jar", "");
             lay_out_engine(work_ / "app/binaries");
         },
         "", "quillcore.jar not found. Tried: [\"" + B.string() + ": no quillcore.jar\", \"" + res_.string() +
                 ": no jre/bin/java\", \"" + dev_.string() + ": no such folder\"]"},
        // A runtime found names the archive as what is missing, not java.
        {"whole runtime, no archive anywhere", [&] { lay_out_engine(B); fs::remove(B / "quillcore.jar"); }, "",
         "quillcore.jar not found. Tried: [\"" + B.string() + ": no quillcore.jar\", \"" + res_.string() +
             ": no jre/bin/java\", \"" + dev_.string() + ": no such folder\"]"},
        // An engine lacking a library says which, with no machine-like list.
        {"library missing and nothing else",
         [&] { lay_out_engine(B, "lib/a.jar lib/bcprov.jar"); fs::remove(B / "lib/bcprov.jar"); }, "",
         "The signing engine is incomplete: bcprov.jar is missing in " + (B / "lib").string()},
        {"installed before the development tree", [&] { lay_out_engine(dev_); lay_out_engine(B); }, B, ""},
        {"beside the program", [&] { lay_out_engine(dev_); lay_out_engine(res_); }, res_, ""},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& dir : {work_ / "app", res_, root_ / "src", root_ / "elsewhere"}) fs::remove_all(dir);
        fs::create_directories(res_);
        fs::remove(out_ / "child");
        c.lay_out();
        auto before = log_text().size();

        auto started = start_java_engine(app());
        std::string log = log_text().substr(before);
        if (c.found.empty()) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error(), c.passed);
            EXPECT_FALSE(fs::exists(out_ / "args")) << "nothing ran";
            continue;
        }
        ASSERT_TRUE(started) << started.error();
        if (!c.passed.empty()) {
            EXPECT_NE(log.find(c.passed), std::string::npos) << log;
        }
        const std::string java = (fs::path(c.found) / "jre/bin/java").string();
        const std::string jar = (fs::path(c.found) / "quillcore.jar").string();
        EXPECT_NE(log.find("Resource dir: " + in_quotes(res_)), std::string::npos) << log;
        EXPECT_NE(log.find("Found java at: " + in_quotes(java)), std::string::npos) << log;
        EXPECT_NE(log.find("Found JAR at: " + in_quotes(jar)), std::string::npos) << log;
        ASSERT_TRUE(engine_ran());
        EXPECT_EQ(recorded_args(), (std::vector<std::string>{"-Dsigner.port=18899", "-jar", jar}));
        EXPECT_EQ(read_file(out_ / "cwd"), fs::canonical(c.found).string() + "\n");
        stop_java_engine();
        fs::remove(out_ / "args");
    }

    // A folder of another user is never taken (only root can lay one out here).
    if (geteuid() == 0) {
        for (const auto& dir : {res_, root_ / "src"}) fs::remove_all(dir);
        lay_out_engine(res_);
        ASSERT_EQ(chown(res_.c_str(), 4321, 4321), 0);
        auto started = start_java_engine(app());
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().find(res_.string() + ": the folder is owned by uid 4321"), std::string::npos)
            << started.error();
    }

    // This test program lives in the build folder of its source tree: that
    // tree's app/binaries is its development tree.
    auto dev = sealdesk::java_sidecar::development_binaries();
    ASSERT_TRUE(dev);
    EXPECT_TRUE(fs::exists(dev->parent_path().parent_path() / "app/src/java_sidecar/java_sidecar.cpp")) << *dev;
    EXPECT_EQ(dev->filename(), "binaries");
}

TEST_F(EngineProcess, StartFailuresNameTheirCause) {
    // The resource folder cannot be resolved.
    AppHandle broken{[]() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no exe")); }};
    auto r = start_java_engine(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not resolve resource dir: no exe");

    // A runtime candidate only has to exist to be taken; one that cannot run
    // fails the spawn with the system's reason.
    fs::create_directories(res_ / "jre/bin/java");
    write_jar(res_ / "quillcore.jar", "");
    r = start_java_engine(app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to spawn Java process: Permission denied (os error 13)");
}

TEST_F(EngineProcess, VerbatimPrefixIsDroppedForTheSearchOnly) {
    write_file(res_ / "jre/bin/java", kFakeJava, true);
    write_jar(res_ / "quillcore.jar", "");
    AppHandle verbatim{[r = res_]() -> std::expected<fs::path, std::string> { return fs::path(R"(\\?\)" + r.string()); }};
    ASSERT_TRUE(start_java_engine(verbatim));
    EXPECT_TRUE(log_has(R"(Resource dir: "\\\\?\\)" + res_.string() + "\"")) << log_text();
    EXPECT_TRUE(log_has("Found java at: " + in_quotes(res_ / "jre/bin/java")));
    EXPECT_EQ(sealdesk::java_sidecar::strip_verbatim_prefix("/plain/path"), fs::path("/plain/path"));
}

TEST_F(EngineProcess, LaunchForwardsErrorOutputAndStopEndsTheWholeGroup) {
    write_file(res_ / "binaries/jre/bin/java", kFakeJava, true);
    write_jar(res_ / "binaries/quillcore.jar", "");
    // A descriptor of ours without close-on-exec must not reach the engine.
    int leak = dup2(open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(leak, 57);

    ASSERT_TRUE(start_java_engine(app()));
    close(leak);
    ASSERT_TRUE(engine_ran());
    auto pid = engine_pid();
    ASSERT_TRUE(pid);
    pid_t child = std::stoi(read_file(out_ / "child"));

    EXPECT_EQ(getpgid(*pid), *pid) << "the engine leads its own process group";
    EXPECT_NE(getpgid(*pid), getpgid(0));
    EXPECT_TRUE(read_file(out_ / "stdout").starts_with("pipe:")) << "standard output is read";
    EXPECT_TRUE(read_file(out_ / "stdin").starts_with("pipe:")) << "standard input is the lifeline";
    EXPECT_EQ(read_file(out_ / "env"), "watch=1 window=unset arenas=2\n") << "no window: nothing to attach to";
    std::string fds = read_file(out_ / "fds");
    EXPECT_EQ(fds.find("57"), std::string::npos) << fds;

    // Lines lose their ending (LF or CRLF); a line that is not UTF-8 is skipped.
    EXPECT_TRUE(eventually([&] { return log_has("[JAVA STDERR] after\n"); })) << log_text();
    EXPECT_TRUE(log_has("[JAVA STDERR] first line\n"));
    EXPECT_FALSE(log_has("bad "));
    EXPECT_FALSE(log_has("first line\r"));
    // Standard output at info, the key's hand-over excepted; tabs stay as they are.
    EXPECT_TRUE(eventually([&] { return log_has("[JAVA STDOUT] ready\tnow\n"); })) << log_text();
    EXPECT_FALSE(log_has("quillcore-key"));
    EXPECT_FALSE(log_has("sha256//AAAA"));

    auto before = log_text().size();
    stop_java_engine();
    std::string stop_log = log_text().substr(before);
    EXPECT_NE(stop_log.find("Stopping Java engine..."), std::string::npos);
    EXPECT_NE(stop_log.find("Java process tree killed via process-group kill (PID " + std::to_string(*pid) + ")"),
              std::string::npos)
        << stop_log;
    EXPECT_NE(stop_log.find("Java process killed (PID was " + std::to_string(*pid) + ")"), std::string::npos);
    EXPECT_TRUE(process_gone(*pid));
    EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "the engine's child ends with it";
    // A normal stop is no news: no warning about the closed stream.
    EXPECT_TRUE(eventually([&] { return log_has("info ] sealdesk_offline_lib::java_sidecar: [JAVA STDERR] stream closed\n"); }))
        << log_text();
    EXPECT_FALSE(log_has("ended by itself"));

    EXPECT_FALSE(sealdesk::java_sidecar::engine_held());
    before = log_text().size();
    stop_java_engine();
    std::string again = log_text().substr(before);
    EXPECT_NE(again.find("Stopping Java engine..."), std::string::npos);
    EXPECT_NE(again.find("No Java process to stop"), std::string::npos);
    EXPECT_EQ(again.find("killed"), std::string::npos);
}

// An engine that exits at its start is reaped as it ends: no zombie waits
// for a stop, which then finds nothing to stop.
TEST_F(EngineProcess, AnEngineThatExitsAtItsStartIsReapedWithoutAStop) {
    lay_out_engine(res_, kShortClassPath, "#!/bin/sh\necho bye >&2\nexit 3\n");
    AppHandle handle = app();
    handle.restart_pauses = {60s};
    ASSERT_TRUE(start_java_engine(handle));
    auto pid = engine_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(eventually([&] { return log_has("[JAVA STDERR] stream closed"); }));
    EXPECT_TRUE(log_has("[JAVA STDERR] bye\n"));
    EXPECT_TRUE(eventually([&] { return kill(*pid, 0) == -1; })) << "reaped, not left a zombie";

    stop_java_engine();
    EXPECT_TRUE(log_has("No Java process to stop")) << log_text();
    sealdesk::sign::pin_engine_key("");
}

// The stop asks first (SIGTERM, so the engine can clean up) and kills an
// engine that is still there after the grace.
TEST_F(EngineProcess, StopKillsAnEngineThatIgnoresSigterm) {
    lay_out_engine(res_, kShortClassPath, R"(#!/bin/sh
trap 'echo got TERM >&2' TERM
echo $$ > "$SIDECAR_TEST_OUT/child"
while :; do sleep 0.1; done
)");
    ASSERT_TRUE(start_java_engine(app()));
    ASSERT_TRUE(engine_ran());
    const pid_t pid = std::stoi(read_file(out_ / "child"));
    const auto began = std::chrono::steady_clock::now();
    stop_java_engine();
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(process_gone(pid));
    EXPECT_GE(took, 1900ms) << "the grace was waited out";
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(eventually([&] { return log_has("[JAVA STDERR] got TERM"); })) << log_text();
    EXPECT_TRUE(log_has("did not end within 2 s of SIGTERM: killing it"));
    EXPECT_TRUE(log_has("Java process killed (PID was " + std::to_string(pid) + ")"));
}

// The engine learns the window its PIN dialog belongs to from its
// environment, and nothing when there is no window (an inherited value is
// dropped, not passed on). Its malloc arenas are kept to two whatever ours are.
TEST_F(EngineProcess, EngineEnvironmentNamesTheWindowOnlyWhenThereIsOne) {
    write_file(res_ / "jre/bin/java", kFakeJava, true);
    write_jar(res_ / "quillcore.jar", "");
    setenv("SIGNER_PARENT_WINDOW", "77", 1);
    setenv("MALLOC_ARENA_MAX", "8", 1);
    for (const auto& [window, expected] : std::vector<std::pair<unsigned long, std::string>>{
             {0, "watch=1 window=unset arenas=2\n"}, {4194311, "watch=1 window=4194311 arenas=2\n"}}) {
        fs::remove(out_ / "child");
        AppHandle handle = app();
        handle.parent_window = window;
        ASSERT_TRUE(start_java_engine(handle));
        ASSERT_TRUE(engine_ran());
        EXPECT_EQ(read_file(out_ / "env"), expected);
        stop_java_engine();
    }
    unsetenv("SIGNER_PARENT_WINDOW");
    unsetenv("MALLOC_ARENA_MAX");
}

// Without an engine of ours nothing is sent, not even a connection to
// whatever listens on the port: every call answers why the start failed.
TEST_F(EngineProcess, CallsAfterAFailedStartSendNothing) {
    using namespace sealdesk::sign;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    auto settings = engine_endpoint();
    settings.base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    set_engine_endpoint(settings);

    auto started = start_java_engine(app());
    ASSERT_FALSE(started);
    for (auto endpoint : {Endpoint::certificates, Endpoint::sign}) {
        auto r = call_engine(EngineCall{endpoint, std::nullopt, std::nullopt, true});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, EngineErrorKind::not_ours);
        EXPECT_EQ(r.error().text, "The signing engine could not start: " + started.error());
    }
    const int accepted = accept(listener, nullptr, nullptr);
    const int err = errno;
    EXPECT_LT(accepted, 0) << "nobody connected";
    EXPECT_EQ(err, EAGAIN);
    close(listener);
    pin_engine_key("");
    set_engine_endpoint(EngineEndpoint{});
}

// An engine that ends before handing over its key: calls fail at once, and
// say why in the user's words and when to try again: its port was taken (then
// no time: closing that program is what helps), the last line of its error
// output (its own check of its libraries), or only that it ended. Nothing is sent.
TEST_F(EngineProcess, EngineThatEndsBeforeItsKeyFailsTheCalls) {
    using namespace sealdesk::sign;
    const std::string missing = "quillcore: missing library: org.bouncycastle.asn1.ASN1Encodable (bcprov.jar)";
    struct Case {
        int status;
        std::string error_output;  // shell words for printf
        std::string text;          // before " in N seconds", when it says when
        bool says_when;
    };
    const std::vector<Case> cases = {
        {98, "'port taken\\n'", std::string(kPortTakenText) + "; close that program and try again", false},
        {1, "'Picked up JAVA_TOOL_OPTIONS\\n" + missing + "\\n'",
         "The signing engine could not start: " + missing + "; try again", true},
        {1, "''", "The signing engine could not start: it ended while starting (exit status 1); try again", true},
    };
    // The port calls would go to is held (and never connected to): the taken
    // port stays taken, so no call starts the engine again.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 8), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_output);
        // The line goes out just before the exit, as the engine's own check does.
        lay_out_engine(res_, kShortClassPath,
                       "#!/bin/sh\nprintf " + c.error_output + " >&2\nexit " + std::to_string(c.status) + "\n");
        auto settings = engine_endpoint();
        settings.base_url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        settings.key_hand_over = 20s;
        set_engine_endpoint(settings);
        AppHandle handle = app();
        handle.restart_pauses = {60s};  // no new start within the test
        const size_t starts = count_of("Java engine started, PID: ");
        ASSERT_TRUE(start_java_engine(handle));
        const auto began = std::chrono::steady_clock::now();
        for (auto endpoint : {Endpoint::certificates, Endpoint::sign}) {
            auto r = call_engine(EngineCall{endpoint, std::nullopt, std::nullopt, true});
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, EngineErrorKind::not_ours) << r.error().text;
            if (c.says_when) {
                EXPECT_TRUE(r.error().text.starts_with(c.text + " in ")) << r.error().text;
                EXPECT_TRUE(r.error().text.ends_with(" seconds")) << r.error().text;
            } else {
                EXPECT_EQ(r.error().text, c.text);
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "no wait for a key that cannot come";
        stop_java_engine();
        EXPECT_EQ(count_of("Java engine started, PID: "), starts + 1) << log_text();
    }
    EXPECT_LT(accept(holder, nullptr, nullptr), 0) << "nobody connected";
    close(holder);
    pin_engine_key("");
    set_engine_endpoint(EngineEndpoint{});
}

#ifdef STANDIN_ENGINE
// The application's engine is the stand-in, laid out as a private runtime and
// listening on a port of the test's own (the launch's fixed port is ignored).
class StandinEngine : public EngineProcess {
protected:
    void SetUp() override {
        EngineProcess::SetUp();
        port_ = free_port();
        lay_out_engine(res_, kShortClassPath,
                       fmt_script("#!/bin/sh\necho $$ > \"$SIDECAR_TEST_OUT/pid.tmp\" && mv \"$SIDECAR_TEST_OUT/pid.tmp\" "
                                  "\"$SIDECAR_TEST_OUT/pid\"\nexec '" STANDIN_ENGINE "' -Dsigner.port=PORT\n"));
        auto settings = sealdesk::sign::engine_endpoint();
        settings.base_url = "https://127.0.0.1:" + std::to_string(port_);
        settings.key_hand_over = 30s;
        set_engine_endpoint(settings);
        pdf_ = read_file("/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf");
        ASSERT_FALSE(pdf_.empty());
    }
    void TearDown() override {
        EngineProcess::TearDown();
        unsetenv("STANDIN_ENGINE_SCRIPT");
        unsetenv("STANDIN_ENGINE_LOG");
        sealdesk::sign::pin_engine_key("");
        set_engine_endpoint(sealdesk::sign::EngineEndpoint{});
    }

    static int free_port() {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
        close(s);
        return ntohs(addr.sin_port);
    }
    std::string fmt_script(std::string text) const {
        text.replace(text.find("PORT"), 4, std::to_string(port_));
        return text;
    }

    // One signing as the application sends it; the reply's status, or why there is none.
    std::expected<long, std::string> sign() {
        using namespace sealdesk::sign;
        const std::string meta =
            R"({"mode":"image_only","image_base64":"iVBORw0KGgo=","placement_mode":"custom",)"
            R"("positions":[{"page":1,"x_percent":0.5,"y_percent":0.5,"width":148.75,"height":67.36}],)"
            R"("document_name":"Contract","show_verified_badge":true,"appearance_style":"corvane","reason":"Approval"})";
        EngineCall call{Endpoint::sign, std::nullopt,
                        SignForm{{reinterpret_cast<const std::uint8_t*>(pdf_.data()), pdf_.size()}, meta}, true};
        auto r = call_engine(call);
        if (!r) return std::unexpected(r.error().text);
        if (r->is_success() && !std::string_view(reinterpret_cast<const char*>(r->body.data()), r->body.size())
                                    .starts_with("%PDF-"))
            return std::unexpected(std::string("a 2xx answer that is not a PDF"));
        return r->status;
    }

    // Kills the running engine and waits until the application has seen it end.
    pid_t kill_engine() {
        EXPECT_TRUE(eventually([&] { return fs::exists(out_ / "pid"); }, 30s));
        const pid_t pid = std::stoi(read_file(out_ / "pid"));
        fs::remove(out_ / "pid");
        const size_t ends = count("ended unexpectedly");
        kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return count("ended unexpectedly") > ends; }, 30s)) << log_text();
        return pid;
    }
    size_t count(const std::string& what) { return count_of(what); }
    static size_t count_in(const fs::path& file, const std::string& what) {
        const std::string text = read_file(file);
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Signs until the engine is back, bounded; the last answer.
    std::expected<long, std::string> sign_when_back(std::chrono::seconds limit = 60s) {
        auto r = sign();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!r && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(200ms);
            r = sign();
        }
        return r;
    }

    int port_ = 0;
    std::string pdf_;
};

// Killed three times within a minute, the engine comes back each time: at
// once after the first end, and after a pause that grows from then on; a
// call during a pause says so and when to try again.
TEST_F(StandinEngine, AnEngineKilledAgainAndAgainComesBack) {
    AppHandle handle = app();
    handle.restart_pauses = {0s, 3s, 6s};
    ASSERT_TRUE(start_java_engine(handle));
    auto first = sign();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 200);

    const pid_t killed = kill_engine();
    EXPECT_TRUE(process_gone(killed));
    auto r = sign();
    ASSERT_TRUE(r) << "no pause after a first end: " << r.error();
    EXPECT_EQ(*r, 200);

    for (int round = 2; round <= 3; ++round) {
        SCOPED_TRACE(round);
        kill_engine();
        r = sign();
        ASSERT_FALSE(r) << "the pause is kept";
        // The cause: a kill, which the system's own when memory ran short.
        EXPECT_TRUE(r.error().starts_with("The signing engine stopped unexpectedly (")) << r.error();
        EXPECT_NE(r.error().find("memory ran short); it is being started again: try again in "), std::string::npos)
            << r.error();
        r = sign_when_back();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 200);
    }
    EXPECT_EQ(count("Java engine started, PID: "), 4u) << "one start per end, none more";
    EXPECT_TRUE(log_has("): the next call after 3 s starts it again")) << log_text();
    EXPECT_TRUE(log_has("): the next call after 6 s starts it again")) << log_text();
}

// Another local user holds the port while the engine starts again: calls say
// so, start nothing while it is held, and the first call once it is free
// starts the engine and signs, long before the pause would have ended.
TEST_F(StandinEngine, APortHeldAcrossARestartIsTakenAgainAsSoonAsItIsFree) {
    AppHandle handle = app();
    handle.restart_pauses = {0s, 600s};
    ASSERT_TRUE(start_java_engine(handle));
    ASSERT_TRUE(sign());

    // The holder binds as the stand-in does and says when it listens; it lets
    // go when its input closes. As another user when this test may switch.
    int to_holder[2];
    ASSERT_EQ(pipe2(to_holder, O_CLOEXEC), 0);
    const fs::path ready = out_ / "holding";
    const std::string code = "import socket,sys\ns=socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind(('127.0.0.1'," + std::to_string(port_) + "))\ns.listen(1)\n"
                             "open('" + ready.string() + "','w').close()\nsys.stdin.read()\n";
    std::vector<std::string> argv = {"python3", "-c", code};
    if (geteuid() == 0) {
        argv[0] = "/usr/bin/python3";  // the system's: a per-user one on PATH may be out of the other user's reach
        fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(out_, fs::perms::all);
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const pid_t engine = [&] {
        EXPECT_TRUE(eventually([&] { return fs::exists(out_ / "pid"); }, 30s));
        return static_cast<pid_t>(std::stoi(read_file(out_ / "pid")));
    }();
    fs::remove(out_ / "pid");
    kill(engine, SIGKILL);
    ASSERT_TRUE(eventually([&] { return count("ended unexpectedly") == 1; }, 30s)) << log_text();

    pid_t holder = fork();
    if (holder == 0) {
        dup2(to_holder[0], STDIN_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(to_holder[0]);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 30s)) << "the holder listens";

    // The first call starts the engine again (no pause after a first end), which finds the port taken.
    const auto tries = [&] { return count("The signing engine could not start (exit status 98)"); };
    for (int call = 0; call < 3; ++call) {
        auto r = sign();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "The signing engine could not start: port 18899 is in use by another program; close that program and "
                  "try again");
    }
    EXPECT_EQ(tries(), 1u) << "no start while the port is held: " << log_text();

    close(to_holder[1]);
    int status = 0;
    waitpid(holder, &status, 0);
    auto r = sign();
    ASSERT_TRUE(r) << "the first call after the port is let go: " << r.error();
    EXPECT_EQ(*r, 200);
    EXPECT_EQ(count("Java engine started, PID: "), 3u) << log_text();
}

// An engine killed while a call waits for its answer: the call says what a
// call during the pause says, and the next call starts the engine again. An
// engine that runs on but answers too late keeps the call's own text.
TEST_F(StandinEngine, ACallWhoseEngineDiesUnderItSaysItIsBeingStartedAgain) {
    const fs::path script = out_ / "script.json", requests = out_ / "requests.log";
    setenv("STANDIN_ENGINE_SCRIPT", script.c_str(), 1);
    setenv("STANDIN_ENGINE_LOG", requests.c_str(), 1);
    write_file(script, R"({"answers":{"/sign":{"delay_ms":60000}}})");
    AppHandle handle = app();
    handle.restart_pauses = {0s, 600s};
    ASSERT_TRUE(start_java_engine(handle));

    // Alive, but past the time limit: the client's own words, at once.
    auto settings = sealdesk::sign::engine_endpoint();
    const auto limit = settings.sign;
    settings.sign = 1500ms;
    set_engine_endpoint(settings);
    auto late = sign();
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
    EXPECT_EQ(count("ended unexpectedly"), 0u);
    settings.sign = limit;
    set_engine_endpoint(settings);

    // Killed under the call: the call's answer says so. The request is logged
    // before the scripted delay.
    const auto signings = [&] { return count_in(requests, "\"path\":\"/sign\""); };
    std::expected<long, std::string> under;
    std::thread call([&] { under = sign(); });
    EXPECT_TRUE(eventually([&] { return signings() == 2; }, 30s));
    const pid_t engine = std::stoi(read_file(out_ / "pid"));
    fs::remove(out_ / "pid");
    kill(engine, SIGKILL);
    call.join();
    ASSERT_FALSE(under);
    EXPECT_TRUE(under.error().starts_with("The signing engine stopped unexpectedly (")) << under.error();
    EXPECT_NE(under.error().find("); it is being started again: try again"), std::string::npos) << under.error();

    unsetenv("STANDIN_ENGINE_SCRIPT");
    fs::remove(script);
    auto r = sign();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 200);
}
#endif

// The engine's PIN dialog runs in a session of its own, out of reach of the
// engine's process group: when the engine is killed at the dialog, the
// application ends the dialog before the next signing can ask again, and the
// stop ends the next one.
TEST_F(EngineProcess, APinDialogEndsWithItsKilledEngine) {
    // A stand-in dialog that waits: a shell loop, found by its path.
    const fs::path dialog = root_ / "bin/zenity";
    write_file(dialog, "#!/bin/sh\nwhile :; do sleep 0.2; done\n", true);
    lay_out_engine(res_, kShortClassPath, R"(#!/bin/sh
echo $$ > "$SIDECAR_TEST_OUT/pid.tmp" && mv "$SIDECAR_TEST_OUT/pid.tmp" "$SIDECAR_TEST_OUT/pid"
echo "quillcore-key sha256//KEY$$"
setsid ")" + dialog.string() + R"(" &
echo "quillcore-dialog $!"
exec sleep 300
)");
    auto settings = sealdesk::sign::engine_endpoint();
    settings.base_url = "https://127.0.0.1:9";
    settings.key_hand_over = 20s;
    set_engine_endpoint(settings);
    // The dialogs on screen, as ps sees them.
    auto dialogs = [&] {
        FILE* ps = popen(("pgrep -f '^/bin/sh " + dialog.string() + "$'").c_str(), "r");
        std::vector<pid_t> found;
        for (int pid; fscanf(ps, "%d", &pid) == 1;) found.push_back(pid);
        pclose(ps);
        return found;
    };
    AppHandle handle = app();
    handle.restart_pauses = {0s};
    ASSERT_TRUE(start_java_engine(handle));
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }, 30s));
    const pid_t first = dialogs()[0];
    EXPECT_EQ(getsid(first), first) << "the dialog leads a session of its own";

    ASSERT_TRUE(eventually([&] { return fs::exists(out_ / "pid"); }));
    fs::remove(out_ / "pid");
    const pid_t engine = *engine_pid();
    kill(engine, SIGKILL);
    EXPECT_TRUE(eventually([&] { return dialogs().empty(); }, 30s)) << "the killed engine's dialog ended";
    EXPECT_TRUE(eventually([&] { return log_has("PIN dialog (PID " + std::to_string(first) + ") was ended with it"); }))
        << log_text();

    // The next call starts the engine again, whose dialog is then the only one.
    (void)sealdesk::sign::call_engine({sealdesk::sign::Endpoint::certificates, std::nullopt, std::nullopt, true});
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }, 30s)) << log_text();
    EXPECT_NE(dialogs()[0], first);
    stop_java_engine();
    EXPECT_TRUE(eventually([&] { return dialogs().empty(); })) << "the stop ends it too";
    sealdesk::sign::pin_engine_key("");
    set_engine_endpoint(sealdesk::sign::EngineEndpoint{});
}

}  // namespace
