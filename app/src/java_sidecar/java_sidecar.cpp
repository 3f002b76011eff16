#include "java_sidecar/java_sidecar.hpp"

#include "lib/utf8.hpp"

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "sign/engine_client.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace sealdesk::java_sidecar {
namespace {

constexpr auto kTarget = log::kSidecar;
constexpr const char* kPortArg = "-Dsigner.port=18899";
// The engine's first standard output line: its TLS key's pin.
constexpr std::string_view kKeyLine = "quillcore-key ";
// The engine's exit status when its port is taken.
constexpr int kPortTakenStatus = 98;

// The engine's child process, as far as we still hold it. Its error stream
// belongs to the forwarding thread. The engine watches its standard input:
// when `lifeline`, the only writing end, closes (with this process, or when
// the record is dropped), the engine ends.
struct EngineRecord {
    pid_t pid;
    platform::Fd lifeline;
};

// One process-wide slot. A thread that unwinds while holding the lock leaves
// it poisoned: later holders see that the record may be half-changed.
struct Slot {
    std::mutex m;
    bool poisoned = false;
    std::optional<EngineRecord> record;
};

Slot& engine_process_slot() {
    static Slot s;
    return s;
}

class SlotLock {
public:
    explicit SlotLock(Slot& s) : lk_(s.m), s_(s), unwinding_(std::uncaught_exceptions()) {}
    ~SlotLock() {
        if (std::uncaught_exceptions() > unwinding_) s_.poisoned = true;
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;
    bool poisoned() const { return s_.poisoned; }

private:
    std::unique_lock<std::mutex> lk_;
    Slot& s_;
    int unwinding_;
};

// Something of that name exists and can be examined; it need not be a file.
std::optional<fs::path> first_found(const std::vector<fs::path>& candidates) {
    for (const auto& c : candidates) {
        std::error_code ec;
        auto st = fs::status(c, ec);
        if (!ec && fs::exists(st)) return c;
    }
    return std::nullopt;
}

std::string debug_list(const std::vector<fs::path>& paths) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return debug_text(texts);
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
// A line that is not UTF-8 text is skipped.
void log_engine_line(std::string_view line) {
    if (utf8::is_valid(line)) log::warn(kTarget, "[JAVA STDERR] {}", line);
}

// Calls `on_line` with each line of the stream (its ending dropped, LF or
// CRLF) until the stream ends; owns `fd`.
template <class F>
void read_lines(int fd, F on_line) {
    platform::Fd stream(fd);
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(stream.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, nl - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);  // a last line without its newline
}

// Whether the engine has ended with the status that says its port is taken.
// Waits for it to end without reaping it: the stop still owns the process.
bool ended_with_port_taken(pid_t pid) {
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    return rc == 0 && info.si_code == CLD_EXITED && info.si_status == kPortTakenStatus;
}

// The last line of the engine's standard error, kept for an engine that ends
// before its hand-over: that line says why (a missing library, say).
struct ErrorTail {
    std::mutex mutex;
    std::condition_variable ended;
    std::string last;
    bool closed = false;

    void keep(std::string_view line) {
        if (line.empty() || !utf8::is_valid(line)) return;
        std::lock_guard lk(mutex);
        last = line;
    }
    void close() {
        {
            std::lock_guard lk(mutex);
            closed = true;
        }
        ended.notify_all();
    }
    // The last line once the stream has ended; its reader may lag behind the
    // engine's exit a little, so this waits for it, bounded.
    std::string last_line() {
        std::unique_lock lk(mutex);
        ended.wait_for(lk, std::chrono::seconds(2), [&] { return closed; });
        return last;
    }
};

void forward_engine_stderr_to(int fd, const std::shared_ptr<ErrorTail>& tail) {
    read_lines(fd, [&](std::string_view line) {
        log_engine_line(line);
        tail->keep(line);
    });
    tail->close();
    log::warn(kTarget, "[JAVA STDERR] stream closed");
}

// The engine's standard output: the key hand-over, then information lines,
// logged at info. Owns `fd`.
void read_engine_stdout(int fd, pid_t pid, const std::shared_ptr<ErrorTail>& tail) {
    bool handed_over = false;
    read_lines(fd, [&](std::string_view line) {
        if (!handed_over && line.starts_with(kKeyLine)) {
            handed_over = true;
            sign::pin_engine_key(std::string(line.substr(kKeyLine.size())));
        } else if (utf8::is_valid(line)) {
            log::info(kTarget, "[JAVA STDOUT] {}", line);
        }
    });
    if (!handed_over) {
        const bool port_taken = ended_with_port_taken(pid);
        sign::engine_ended_before_hand_over(port_taken, tail->last_line());
    }
}

}  // namespace

AppHandle default_app_handle() {
    return AppHandle{[]() -> std::expected<fs::path, std::string> {
        if (auto d = platform::executable_dir()) return *d;
        return std::unexpected(std::string("the path of the running executable cannot be read"));
    }, development_binaries()};
}

std::optional<fs::path> development_binaries() {
#if defined(SEALDESK_SOURCE_DIR) && defined(SEALDESK_BUILD_DIR)
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    std::error_code ec;
    const fs::path build = fs::canonical(SEALDESK_BUILD_DIR, ec);
    if (ec) return std::nullopt;
    const fs::path at = fs::canonical(*exe, ec);
    if (ec) return std::nullopt;
    // Component by component: /x/build-old is not inside /x/build.
    if (std::mismatch(build.begin(), build.end(), at.begin(), at.end()).first != build.end()) return std::nullopt;
    return fs::path(SEALDESK_SOURCE_DIR) / "app" / "binaries";
#else
    return std::nullopt;
#endif
}

fs::path strip_verbatim_prefix(const fs::path& p) {
    const std::string text = p.string();
    if (text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
    return p;
}

void forward_engine_stderr(int fd) { forward_engine_stderr_to(fd, std::make_shared<ErrorTail>()); }

std::expected<void, std::string> start_java_engine(const AppHandle& app) {
    log::info(kTarget, "Attempting to start Java signing engine...");
    // A start that fails before the engine exists is the answer of every call:
    // nothing goes to whatever else listens on the port.
    auto fail = [](std::string why) -> std::expected<void, std::string> {
        sign::engine_start_failed(why);
        return std::unexpected(std::move(why));
    };

    std::expected<fs::path, std::string> resource_dir = std::unexpected(std::string("no path resolver"));
    if (app.resource_dir) resource_dir = app.resource_dir();
    if (!resource_dir) return fail(fmt::format("Could not resolve resource dir: {}", resource_dir.error()));
    log::info(kTarget, "Resource dir: {}", debug_text(resource_dir->string()));

    // Only places fixed by where this program lives: the working folder may
    // belong to anyone.
    fs::path r = strip_verbatim_prefix(*resource_dir);
    std::vector<fs::path> java_candidates = {
        r / "binaries" / "jre" / "bin" / "java",
        r / "jre" / "bin" / "java",
    };
    if (app.development_tree) java_candidates.push_back(*app.development_tree / "jre" / "bin" / "java");
    auto java = first_found(java_candidates);
    if (!java) return fail(fmt::format("java not found. Tried: {}", debug_list(java_candidates)));
    log::info(kTarget, "Found java at: {}", debug_text(java->string()));

    r = strip_verbatim_prefix(*resource_dir);
    std::vector<fs::path> jar_candidates = {
        r / "binaries" / "quillcore.jar",
        r / "quillcore.jar",
    };
    if (app.development_tree) jar_candidates.push_back(*app.development_tree / "quillcore.jar");
    auto jar = first_found(jar_candidates);
    if (!jar) return fail(fmt::format("quillcore.jar not found. Tried: {}", debug_list(jar_candidates)));
    log::info(kTarget, "Found JAR at: {}", debug_text(jar->string()));

    log::info(kTarget, "Java executable: {}", debug_text(java->string()));
    log::info(kTarget, "JAR path: {}", debug_text(jar->string()));

    fs::path jar_dir = jar->parent_path();
    if (jar_dir.empty()) return fail(std::string("Could not determine JAR directory"));

    platform::SpawnOptions opts;
    opts.program = *java;
    // The engine starts in the archive's folder, so a relative archive path
    // (a relative resource folder) would no longer name the archive there.
    std::error_code abs_ec;
    fs::path jar_arg = fs::absolute(*jar, abs_ec);
    if (abs_ec) jar_arg = *jar;
    opts.args = {kPortArg, "-jar", jar_arg.string()};
    opts.working_dir = jar_dir;
    opts.own_process_group = true;  // so the stop can end everything it started
    opts.stdin_mode = platform::Stream::pipe;  // the lifeline: its end is the engine's end
    opts.stdout_mode = platform::Stream::pipe;
    opts.stderr_mode = platform::Stream::pipe;
    opts.env_changes = {
        {"SIGNER_WATCH_STDIN", "1"},
        // The PIN dialog stays above our window; without one it is on its own.
        {"SIGNER_PARENT_WINDOW",
         app.parent_window ? std::optional<std::string>(std::to_string(app.parent_window)) : std::nullopt},
    };
    // From here calls wait for the new engine's key instead of trusting whatever listens.
    sign::engine_launched();
    auto child = platform::spawn(opts);
    if (!child) return fail(fmt::format("Failed to spawn Java process: {}", child.error()));

    // Never joined: they end when the engine closes its output streams.
    auto tail = std::make_shared<ErrorTail>();
    std::thread(read_engine_stdout, child->stdout_pipe.release(), child->pid, tail).detach();
    std::thread(forward_engine_stderr_to, child->stderr_pipe.release(), tail).detach();

    log::info(kTarget, "Java engine started, PID: {}", child->pid);

    SlotLock lock(engine_process_slot());
    if (lock.poisoned()) {
        // Untracked, it runs until this process ends: its lifeline stays open till then.
        (void)child->stdin_pipe.release();
        return std::unexpected(std::string("poisoned lock: another task failed inside"));
    }
    // A record already there is dropped: its engine sees its input close and ends.
    engine_process_slot().record = EngineRecord{child->pid, std::move(child->stdin_pipe)};
    return {};
}

bool engine_held() {
    SlotLock lock(engine_process_slot());
    return !lock.poisoned() && engine_process_slot().record.has_value();
}

void stop_java_engine() {
    log::info(kTarget, "Stopping Java engine...");

    SlotLock lock(engine_process_slot());
    if (lock.poisoned()) {
        log::error(kTarget, "Could not acquire process lock for stop");
        return;
    }
    auto record = std::exchange(engine_process_slot().record, std::nullopt);
    if (!record) {
        log::info(kTarget, "No Java process to stop");
        return;
    }
    const pid_t pid = record->pid;

    // The engine leads its own process group and nothing else reaps it, so its
    // id still names that group: this ends its children too.
    if (auto killed = platform::kill_process_group(pid); !killed) {
        log::warn(kTarget, "process-group kill failed: {}", killed.error());
    } else {
        log::info(kTarget, "Java process tree killed via process-group kill (PID {})", pid);
    }

    if (auto killed = platform::kill_process(pid); !killed) {
        log::warn(kTarget, "Failed to kill Java process: {}", killed.error());
    } else {
        log::info(kTarget, "Java process killed (PID was {})", pid);
    }

    platform::wait_for(pid);  // the outcome does not matter, only that it has ended
}

}  // namespace sealdesk::java_sidecar
