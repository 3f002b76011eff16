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
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
echo "watch=$SIGNER_WATCH_STDIN window=${SIGNER_PARENT_WINDOW-unset}" > "$out/env"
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

// A whole engine in `folder`: the stand-in runtime, the archive and the
// libraries its Class-Path names.
void lay_out_engine(const fs::path& folder, const std::string& class_path = kShortClassPath,
                    const std::string& java = kFakeJava) {
    write_file(folder / "jre/bin/java", java, true);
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
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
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
         "", "java not found. Tried: [\"" + B.string() + ": no quillcore.jar\", \"" + res_.string() +
                 ": no jre/bin/java\", \"" + dev_.string() + ": no such folder\"]"},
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
        if (!c.passed.empty()) EXPECT_NE(log.find(c.passed), std::string::npos) << log;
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
    EXPECT_EQ(read_file(out_ / "env"), "watch=1 window=unset\n") << "no window: nothing to attach to";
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

TEST_F(EngineProcess, StopOfAnEngineThatAlreadyExitedStillReapsIt) {
    write_file(res_ / "jre/bin/java", "#!/bin/sh\necho bye >&2\nexit 3\n", true);
    write_jar(res_ / "quillcore.jar", "");
    ASSERT_TRUE(start_java_engine(app()));
    auto pid = engine_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(eventually([&] { return log_has("[JAVA STDERR] stream closed"); }));
    EXPECT_TRUE(log_has("[JAVA STDERR] bye\n"));

    stop_java_engine();
    EXPECT_TRUE(log_has("Java process killed (PID was " + std::to_string(*pid) + ")")) << log_text();
    EXPECT_TRUE(process_gone(*pid));
    errno = 0;
    EXPECT_EQ(kill(*pid, 0), -1) << "reaped, not left a zombie";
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
// dropped, not passed on).
TEST_F(EngineProcess, EngineEnvironmentNamesTheWindowOnlyWhenThereIsOne) {
    write_file(res_ / "jre/bin/java", kFakeJava, true);
    write_jar(res_ / "quillcore.jar", "");
    setenv("SIGNER_PARENT_WINDOW", "77", 1);
    for (const auto& [window, expected] : std::vector<std::pair<unsigned long, std::string>>{
             {0, "watch=1 window=unset\n"}, {4194311, "watch=1 window=4194311\n"}}) {
        fs::remove(out_ / "child");
        AppHandle handle = app();
        handle.parent_window = window;
        ASSERT_TRUE(start_java_engine(handle));
        ASSERT_TRUE(engine_ran());
        EXPECT_EQ(read_file(out_ / "env"), expected);
        stop_java_engine();
    }
    unsetenv("SIGNER_PARENT_WINDOW");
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
// say why in the user's words: its port was taken, or the last line of its
// error output (its own check of its libraries). Nothing is sent.
TEST_F(EngineProcess, EngineThatEndsBeforeItsKeyFailsTheCalls) {
    using namespace sealdesk::sign;
    const std::string missing = "quillcore: missing library: org.bouncycastle.asn1.ASN1Encodable (bcprov.jar)";
    struct Case {
        int status;
        std::string error_output;  // shell words for printf
        EngineErrorKind kind;
        std::string text;  // empty: any
    };
    const std::vector<Case> cases = {
        {98, "'port taken\\n'", EngineErrorKind::not_ours, std::string(kPortTakenText)},
        {1, "'Picked up JAVA_TOOL_OPTIONS\\n" + missing + "\\n'", EngineErrorKind::not_ours,
         "The signing engine could not start: " + missing},
        {1, "''", EngineErrorKind::no_answer, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_output);
        // The line goes out just before the exit, as the engine's own check does.
        write_file(res_ / "jre/bin/java",
                   "#!/bin/sh\nprintf " + c.error_output + " >&2\nexit " + std::to_string(c.status) + "\n", true);
        write_jar(res_ / "quillcore.jar", "");
        auto settings = engine_endpoint();
        settings.base_url = "https://127.0.0.1:9";  // never reached
        settings.key_hand_over = 20s;
        set_engine_endpoint(settings);
        ASSERT_TRUE(start_java_engine(app()));
        const auto began = std::chrono::steady_clock::now();
        for (auto endpoint : {Endpoint::certificates, Endpoint::sign}) {
            auto r = call_engine(EngineCall{endpoint, std::nullopt, std::nullopt, true});
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
            if (!c.text.empty()) {
                EXPECT_EQ(r.error().text, c.text);
            }
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "no wait for a key that cannot come";
        stop_java_engine();
    }
    pin_engine_key("");
    set_engine_endpoint(EngineEndpoint{});
}

// An engine that ends by itself while the application runs is started again
// by the next call, with a new key; a second end within a minute is final and
// every call says why, in the engine's own last words.
TEST_F(EngineProcess, AnEngineThatDiesIsStartedAgainOnce) {
    using namespace sealdesk::sign;
    lay_out_engine(res_, kShortClassPath, R"(#!/bin/sh
echo $$ > "$SIDECAR_TEST_OUT/pid.tmp" && mv "$SIDECAR_TEST_OUT/pid.tmp" "$SIDECAR_TEST_OUT/pid"
echo "quillcore-key sha256//KEY$$"
echo "quillcore: out of memory" >&2
exec sleep 300
)");
    auto settings = engine_endpoint();
    settings.base_url = "https://127.0.0.1:9";  // nothing listens: a call that gets through is refused
    settings.key_hand_over = 20s;
    set_engine_endpoint(settings);
    auto started_pids = [&] {
        std::vector<std::string> pids;
        std::istringstream in(log_text());
        for (std::string l; std::getline(in, l);)
            if (auto at = l.find("Java engine started, PID: "); at != std::string::npos) pids.push_back(l.substr(at + 26));
        return pids;
    };
    // The last words of each engine so far: the earlier engines' lines are in the log too.
    auto last_words = [&] {
        const std::string text = log_text(), line = "[JAVA STDERR] quillcore: out of memory";
        size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    auto kill_engine = [&] {
        EXPECT_TRUE(eventually([&] { return fs::exists(out_ / "pid"); }));
        const pid_t pid = std::stoi(read_file(out_ / "pid"));
        fs::remove(out_ / "pid");
        EXPECT_TRUE(eventually([&] { return last_words() == started_pids().size(); }));
        kill(pid, SIGKILL);
        return pid;
    };
    auto call = [] { return call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true}); };

    ASSERT_TRUE(start_java_engine(app()));
    const pid_t first = kill_engine();
    ASSERT_TRUE(eventually([&] { return log_has("ended unexpectedly (signal 9): the next call starts it again"); }))
        << log_text();
    EXPECT_TRUE(process_gone(first));
    EXPECT_EQ(kill(first, 0), -1) << "reaped";

    auto r = call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EngineErrorKind::no_answer) << "a new engine's key was awaited, then the call went out: "
                                                          << r.error().text;
    EXPECT_TRUE(log_has("Starting the signing engine again"));
    ASSERT_EQ(started_pids().size(), 2u) << log_text();
    EXPECT_NE(started_pids()[1], std::to_string(first));

    kill_engine();
    ASSERT_TRUE(eventually([&] { return log_has("ended again within a minute (signal 9)"); })) << log_text();
    for (int i = 0; i < 2; ++i) {
        r = call();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, EngineErrorKind::not_ours);
        EXPECT_EQ(r.error().text, "The signing engine stopped: quillcore: out of memory");
    }
    EXPECT_EQ(started_pids().size(), 2u) << "not started a third time";
    EXPECT_FALSE(sealdesk::java_sidecar::engine_held());
    pin_engine_key("");
    set_engine_endpoint(EngineEndpoint{});
}

}  // namespace
