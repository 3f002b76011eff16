#include "java_sidecar/java_sidecar.hpp"

#include "lib/utf8.hpp"

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/memory.hpp"
#include "platform/ownership.hpp"
#include "platform/process.hpp"
#include "sign/engine_client.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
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
// A PIN dialog the engine started, in a session of its own: its process id.
constexpr std::string_view kDialogLine = "quillcore-dialog ";
// The engine's exit status when its port is taken.
constexpr int kPortTakenStatus = 98;

// The engine's child process, as far as we still hold it. Its error stream
// belongs to the forwarding thread. The engine watches its standard input:
// when `lifeline`, the only writing end, closes (with this process, or when
// the record is dropped), the engine ends.
struct EngineOutput;
struct EngineRecord {
    pid_t pid;
    platform::Fd lifeline;
    std::shared_ptr<EngineOutput> output;
    std::chrono::steady_clock::time_point started;
    std::optional<unsigned long long> oom_kills_at_start;
};

// One process-wide slot. A thread that unwinds while holding the lock leaves
// it poisoned: later holders see that the record may be half-changed.
struct Slot {
    std::mutex m;
    bool poisoned = false;
    std::optional<EngineRecord> record;
    // Ends and failed starts since the engine last ran steadily.
    size_t failures = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // An engine's end has been judged (and told to calls).
    std::condition_variable judged;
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

// The archive's name in every candidate folder.
constexpr std::string_view kJarName = "quillcore.jar";
// A manifest larger than this is not ours.
constexpr size_t kMaxManifest = 1 << 20;
// An engine that ran this long before it ended counts as a first end again.
constexpr auto kSteadyRun = std::chrono::minutes(1);
// How long the engine has to end by itself after SIGTERM before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Why a candidate folder was passed over. Unsafe: it is there but may hold
// another user's program, which is worth a warning, not just a note.
struct PassedOver {
    std::string why;
    bool unsafe = false;
    // The folder holds an engine that lacks a library: what calls answer.
    std::string incomplete = {};
};

// The runtime and the archive of one whole candidate folder.
struct EngineFolder {
    fs::path java, jar;
    size_t entries_checked = 0;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The archive's META-INF/MANIFEST.MF; empty when it has none.
std::expected<std::string, std::string> read_manifest(const fs::path& jar) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    archive_read_support_format_zip_seekable(a.get());
    auto error_text = [&] {
        const char* e = archive_error_string(a.get());
        return std::string(e ? e : "not a zip archive");
    };
    if (archive_read_open_filename(a.get(), jar.c_str(), 16384) != ARCHIVE_OK) return std::unexpected(error_text());
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (!name || std::string_view(name) != "META-INF/MANIFEST.MF") continue;
        std::string text;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > kMaxManifest) return std::unexpected(std::string("its manifest is too large"));
        }
        if (n < 0) return std::unexpected(error_text());
        return text;
    }
    if (rc != ARCHIVE_EOF) return std::unexpected(error_text());
    return std::string();
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The entries of a manifest's Class-Path, in order. Long header lines go on
// in lines that start with one space.
std::vector<std::string> class_path(std::string_view manifest) {
    std::vector<std::string> headers;
    size_t start = 0;
    while (start < manifest.size()) {
        size_t nl = manifest.find('\n', start);
        std::string_view line = manifest.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? manifest.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(' ') && !headers.empty()) headers.back().append(line.substr(1));
        else headers.emplace_back(line);
    }
    std::vector<std::string> entries;
    for (const auto& h : headers) {
        auto colon = h.find(':');
        if (colon == std::string::npos || !iequals(std::string_view(h).substr(0, colon), "Class-Path")) continue;
        std::string_view rest = std::string_view(h).substr(colon + 1);
        while (!rest.empty()) {
            size_t sp = rest.find(' ');
            std::string_view item = rest.substr(0, sp);
            if (!item.empty()) entries.emplace_back(item);
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
    }
    return entries;
}

// The folder's runtime and archive when the folder holds a whole engine that
// only this user or root can change; why not otherwise. Whole: everything the
// runtime loads (its whole tree, the files behind its links included), the
// archive, and each library its manifest names with the folders that hold it.
std::expected<EngineFolder, PassedOver> whole_engine(const fs::path& folder) {
    std::error_code ec;
    auto missing = [](std::string what) { return std::unexpected(PassedOver{"no " + what, false}); };
    // Links are followed: what counts is the file or folder that would be used.
    auto check = [](const fs::path& p, std::string_view what) -> std::expected<void, PassedOver> {
        if (auto ok = platform::owned_safely(p); !ok)
            return std::unexpected(PassedOver{fmt::format("{} is {}", what, ok.error()), true});
        return {};
    };
    if (!fs::is_directory(folder, ec)) return std::unexpected(PassedOver{"no such folder", false});
    if (auto ok = check(folder, "the folder"); !ok) return std::unexpected(ok.error());

    const fs::path java = folder / "jre" / "bin" / "java";
    if (!fs::exists(java, ec)) return missing("jre/bin/java");
    auto runtime = platform::tree_owned_safely(folder / "jre");
    if (!runtime) {
        const auto& bad = runtime.error();
        return std::unexpected(PassedOver{
            fmt::format("{} is {}", bad.path.lexically_relative(folder).string(), bad.why), true});
    }

    const fs::path jar = folder / kJarName;
    if (!fs::exists(jar, ec)) return missing(std::string(kJarName));
    if (auto ok = check(jar, kJarName); !ok) return std::unexpected(ok.error());
    auto manifest = read_manifest(jar);
    if (!manifest) return std::unexpected(PassedOver{fmt::format("{} cannot be read: {}", kJarName, manifest.error())});
    // The libraries are the engine's code as much as the archive is, and so
    // are the folders that hold them: whoever can write there can swap one.
    for (const auto& entry : class_path(*manifest)) {
        const fs::path lib = (folder / entry).lexically_normal();
        for (fs::path up = lib.parent_path(); up != folder && up.has_relative_path() && up != up.parent_path();
             up = up.parent_path()) {
            if (!fs::exists(up, ec)) break;
            if (auto ok = check(up, up.lexically_relative(folder).string()); !ok) return std::unexpected(ok.error());
        }
        if (!fs::exists(lib, ec)) {
            return std::unexpected(PassedOver{
                fmt::format("no {} (in the Class-Path of {})", entry, kJarName), false,
                fmt::format("The signing engine is incomplete: {} is missing in {}", lib.filename().string(),
                            lib.parent_path().string())});
        }
        if (auto ok = check(lib, entry); !ok) return std::unexpected(ok.error());
    }
    return EngineFolder{java, jar, *runtime};
}

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
// A line that is not UTF-8 text is skipped.
bool log_engine_line(std::string_view line) {
    if (!utf8::is_valid(line)) return false;
    log::warn(kTarget, "[JAVA STDERR] {}", line);
    return true;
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

// What one engine's watcher learns from its output readers.
struct EngineOutput {
    std::mutex m;
    std::condition_variable changed;
    bool handed_over = false;
    bool output_closed = false;
    bool error_closed = false;
    std::string last_error_line;
    // The PIN dialogs it started that may still be open: each leads a session
    // of its own, out of reach of the engine's group.
    std::vector<platform::ProcessRef> dialogs;

    void closed(bool EngineOutput::*stream) {
        {
            std::lock_guard lk(m);
            this->*stream = true;
        }
        changed.notify_all();
    }

    // Ends the dialogs still open.
    void end_dialogs() {
        std::vector<platform::ProcessRef> open;
        {
            std::lock_guard lk(m);
            open.swap(dialogs);
        }
        for (const auto& d : open) {
            if (d.ended()) continue;
            d.kill_with_group();
            log::info(kTarget, "The engine's PIN dialog (PID {}) was ended with it", d.pid());
        }
    }
};

// The engine's standard output: the key hand-over, the PIN dialogs it
// starts, then information lines, logged at info. Owns `fd`.
void read_engine_stdout(int fd, pid_t pid, std::shared_ptr<EngineOutput> out) {
    bool handed_over = false;
    read_lines(fd, [&](std::string_view line) {
        if (!handed_over && line.starts_with(kKeyLine)) {
            handed_over = true;
            {
                std::lock_guard lk(out->m);
                out->handed_over = true;
            }
            sign::pin_engine_key(std::string(line.substr(kKeyLine.size())));
        } else if (line.starts_with(kDialogLine)) {
            const std::string id(line.substr(kDialogLine.size()));
            char* end = nullptr;
            const long n = std::strtol(id.c_str(), &end, 10);
            auto dialog = end && *end == '\0' && !id.empty() && n > 1 && n <= INT32_MAX
                              ? platform::child_process(static_cast<pid_t>(n), pid)
                              : std::unexpected(std::string("not a process id"));
            if (!dialog) {
                // Already answered and gone, most likely: nothing to end later.
                log::info(kTarget, "PIN dialog {} not followed: {}", debug_text(id), dialog.error());
                return;
            }
            std::lock_guard lk(out->m);
            std::erase_if(out->dialogs, [](const platform::ProcessRef& d) { return d.ended(); });
            out->dialogs.push_back(std::move(*dialog));
        } else if (utf8::is_valid(line)) {
            log::info(kTarget, "[JAVA STDOUT] {}", line);
        }
    });
    out->closed(&EngineOutput::output_closed);
}

// Logs the engine's error output line by line until the stream ends; owns `fd`.
void forward_engine_stderr(int fd, std::shared_ptr<EngineOutput> out) {
    read_lines(fd, [&](std::string_view line) {
        if (!log_engine_line(line)) return;
        std::lock_guard lk(out->m);
        out->last_error_line = line;
    });
    out->closed(&EngineOutput::error_closed);
}

// "exit status 3", "signal 9"
std::string how_it_ended(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
    return fmt::format("signal {}", info.si_status);
}

bool mentions_memory(std::string_view line) {
    std::string lower(line);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("outofmemoryerror") != std::string::npos || lower.find("out of memory") != std::string::npos;
}

// Why an engine that ran ended, as far as can be told.
std::string cause_of_end(const siginfo_t& info, std::string_view last_line, bool oom_killed) {
    if (mentions_memory(last_line)) return "out of memory";
    const bool killed = info.si_code != CLD_EXITED && info.si_status == SIGKILL;
    if (killed && oom_killed) return "the system ended it because memory ran short";
    if (killed) return "killed (signal 9), perhaps by the system because memory ran short";
    return how_it_ended(info);
}

// Counts one more end or failed start; the pause before the next call may start the engine again.
std::chrono::milliseconds next_pause(Slot& slot, bool ran_steadily) {
    if (ran_steadily) slot.failures = 0;
    const size_t at = slot.failures++;
    if (slot.pauses.empty()) return {};
    return slot.pauses[std::min(at, slot.pauses.size() - 1)];
}

void engine_ended(pid_t pid, const siginfo_t& info, EngineOutput& out);
std::expected<void, std::string> start_engine(const AppHandle& app);

// Waits for the engine to end, without reaping it (the stop may own it), and
// judges the end once its output is in.
void watch_engine(pid_t pid, std::shared_ptr<EngineOutput> out) {
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (rc < 0 && errno == EINTR);
    {
        // What is left of its group goes with it, and lets go of its streams.
        // Only while the record is ours: then nobody has reaped the engine,
        // whose id keeps its group's from being reused.
        Slot& slot = engine_process_slot();
        SlotLock lock(slot);
        if (!lock.poisoned() && slot.record && slot.record->pid == pid) (void)platform::kill_process_group(pid);
    }
    {
        // A process that keeps a stream open anyway must not hold the judgement up.
        std::unique_lock lk(out->m);
        out->changed.wait_for(lk, std::chrono::seconds(2), [&] { return out->error_closed && out->output_closed; });
    }
    engine_ended(pid, info, *out);
    engine_process_slot().judged.notify_all();
}

// A call's connection to the engine broke: when the engine has ended (within
// `grace`), waits until its end is judged, so that the call can say why.
void settle_engine_end(std::chrono::milliseconds grace) {
    Slot& slot = engine_process_slot();
    pid_t pid;
    {
        SlotLock lock(slot);
        if (lock.poisoned() || !slot.record) return;
        pid = slot.record->pid;
    }
    if (!platform::ended_within(pid, grace)) return;  // it runs on: it answered badly
    // Its judge waits up to 2 s for the engine's streams to close.
    std::unique_lock lk(slot.m);
    slot.judged.wait_for(lk, std::chrono::seconds(5), [&] { return !slot.record || slot.record->pid != pid; });
}

void engine_ended(pid_t pid, const siginfo_t& info, EngineOutput& out) {
    Slot& slot = engine_process_slot();
    SlotLock lock(slot);
    if (lock.poisoned() || !slot.record || slot.record->pid != pid) {
        // Stopped by us: nothing to tell anyone.
        log::info(kTarget, "[JAVA STDERR] stream closed");
        return;
    }
    std::string last_line, how = how_it_ended(info);
    bool handed_over;
    {
        std::lock_guard lk(out.m);
        last_line = out.last_error_line;
        handed_over = out.handed_over;
    }
    log::warn(kTarget, "[JAVA STDERR] stream closed: the engine ended by itself ({})", how);

    auto record = std::exchange(slot.record, std::nullopt);
    // A dialog in a session of its own would stay on screen beside the next one.
    out.end_dialogs();
    platform::wait_for(pid);

    const auto now = std::chrono::steady_clock::now();
    const auto pause = next_pause(slot, handed_over && now - record->started >= kSteadyRun);
    const auto retry_at = now + pause;
    const std::string after =
        pause.count() == 0
            ? "the next call starts it again"
            : fmt::format("the next call after {} s starts it again", std::chrono::ceil<std::chrono::seconds>(pause).count());
    if (!handed_over) {
        // A failed start: the port taken, a library missing (its last line), ...
        const bool port_taken = info.si_code == CLD_EXITED && info.si_status == kPortTakenStatus;
        // The next call that finds the port free starts the engine: closing that program is enough.
        std::string text = port_taken ? fmt::format("{}; close that program and try again", sign::kPortTakenText)
                           : !last_line.empty()
                               ? fmt::format("{}; try again", fmt::format(sign::kStartFailedText, last_line))
                               : fmt::format("{}; try again",
                                             fmt::format(sign::kStartFailedText, "it ended while starting (" + how + ")"));
        if (port_taken) {
            log::error(kTarget, "The signing engine could not start ({}): the next call that finds the port free starts it",
                       how);
            sign::engine_down({std::move(text), false, retry_at, true});
            return;
        }
        log::error(kTarget, "The signing engine could not start ({}): {}", how, after);
        sign::engine_down({std::move(text), true, retry_at});
        return;
    }
    const auto now_kills = platform::oom_kills();
    const bool oom_killed = now_kills && record->oom_kills_at_start && *now_kills > *record->oom_kills_at_start;
    const std::string cause = cause_of_end(info, last_line, oom_killed);
    log::warn(kTarget, "The signing engine ended unexpectedly ({}): {}", cause, after);
    sign::engine_down({fmt::format("The signing engine stopped unexpectedly ({}); it is being started again: try again",
                                   cause),
                       true, retry_at});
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

std::expected<void, std::string> start_java_engine(const AppHandle& app) {
    {
        // A start asked for by the application begins the count of ends afresh.
        SlotLock lock(engine_process_slot());
        if (!lock.poisoned()) engine_process_slot().failures = 0;
    }
    return start_engine(app);
}

namespace {

std::expected<void, std::string> start_engine(const AppHandle& app) {
    log::info(kTarget, "Attempting to start Java signing engine...");
    {
        SlotLock lock(engine_process_slot());
        if (!lock.poisoned()) engine_process_slot().pauses = app.restart_pauses;
    }
    // An engine that ends by itself, or does not start, is started again by a
    // later call, as this one was.
    sign::set_engine_restarter([app] {
        log::warn(kTarget, "Starting the signing engine again: it ended or could not start");
        if (auto again = start_engine(app); !again)
            log::error(kTarget, "Failed to start the signing engine again: {}", again.error());
    });
    sign::set_engine_end_check(settle_engine_end);
    // A start that fails before the engine exists is the answer of calls until
    // a later one tries again: nothing goes to whatever else listens on the port.
    // `text`: what calls answer, when not the usual "could not start" with `why`.
    auto fail = [](std::string why, std::string text = {}) -> std::expected<void, std::string> {
        std::chrono::steady_clock::time_point retry_at;
        {
            SlotLock lock(engine_process_slot());
            retry_at = std::chrono::steady_clock::now() + next_pause(engine_process_slot(), false);
        }
        sign::engine_down({text.empty() ? fmt::format(sign::kStartFailedText, why) : text, false, retry_at});
        return std::unexpected(std::move(why));
    };

    std::expected<fs::path, std::string> resource_dir = std::unexpected(std::string("no path resolver"));
    if (app.resource_dir) resource_dir = app.resource_dir();
    if (!resource_dir) return fail(fmt::format("Could not resolve resource dir: {}", resource_dir.error()));
    log::info(kTarget, "Resource dir: {}", debug_text(resource_dir->string()));

    // Only places fixed by where this program lives: the working folder may
    // belong to anyone. The runtime and the archive come from one folder.
    const fs::path r = strip_verbatim_prefix(*resource_dir);
    std::vector<fs::path> candidates = {r / "binaries", r};
    if (app.development_tree) candidates.push_back(*app.development_tree);
    std::optional<EngineFolder> found;
    std::vector<std::string> tried;
    std::string incomplete;
    const auto check_began = std::chrono::steady_clock::now();
    for (const auto& folder : candidates) {
        auto whole = whole_engine(folder);
        if (whole) {
            found = std::move(*whole);
            log::info(kTarget, "Engine folder {} checked: {} runtime entries in {} ms", debug_text(folder.string()),
                      found->entries_checked,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            check_began)
                          .count());
            break;
        }
        const auto& passed = whole.error();
        if (passed.unsafe) log::warn(kTarget, "Engine folder {} passed over: {}", debug_text(folder.string()), passed.why);
        else log::info(kTarget, "Engine folder {} passed over: {}", debug_text(folder.string()), passed.why);
        tried.push_back(fmt::format("{}: {}", folder.string(), passed.why));
        if (incomplete.empty()) incomplete = passed.incomplete;
    }
    // An engine there that lacks a library says so; otherwise the places looked in.
    if (!found && !incomplete.empty()) return fail(incomplete, incomplete);
    if (!found) return fail(fmt::format("java not found. Tried: {}", debug_text(tried)));
    const fs::path& java = found->java;
    const fs::path& jar = found->jar;
    log::info(kTarget, "Found java at: {}", debug_text(java.string()));
    log::info(kTarget, "Found JAR at: {}", debug_text(jar.string()));
    log::info(kTarget, "Java executable: {}", debug_text(java.string()));
    log::info(kTarget, "JAR path: {}", debug_text(jar.string()));

    platform::SpawnOptions opts;
    opts.program = java;
    // The engine starts in the archive's folder, so a relative archive path
    // (a relative resource folder) would no longer name the archive there.
    std::error_code abs_ec;
    fs::path jar_arg = fs::absolute(jar, abs_ec);
    if (abs_ec) jar_arg = jar;
    opts.args = {kPortArg, "-jar", jar_arg.string()};
    opts.working_dir = jar.parent_path();
    opts.own_process_group = true;  // so the stop can end everything it started
    opts.stdin_mode = platform::Stream::pipe;  // the lifeline: its end is the engine's end
    opts.stdout_mode = platform::Stream::pipe;
    opts.stderr_mode = platform::Stream::pipe;
    opts.env_changes = {
        {"SIGNER_WATCH_STDIN", "1"},
        // Each request's worker would otherwise get a malloc arena of its own, and a burst of
        // large images leaves hundreds of MB in them beyond the heap; two hold the same work.
        {"MALLOC_ARENA_MAX", "2"},
        // The PIN dialog stays above our window; without one it is on its own.
        {"SIGNER_PARENT_WINDOW",
         app.parent_window ? std::optional<std::string>(std::to_string(app.parent_window)) : std::nullopt},
    };
    // From here calls wait for the new engine's key instead of trusting whatever listens.
    sign::engine_launched();
    const auto oom_kills = platform::oom_kills();
    auto child = platform::spawn(opts);
    if (!child) return fail(fmt::format("Failed to spawn Java process: {}", child.error()));

    // Never joined: the readers end when the engine closes its output
    // streams, the watcher when the engine ends.
    auto output = std::make_shared<EngineOutput>();
    std::thread(read_engine_stdout, child->stdout_pipe.release(), child->pid, output).detach();
    std::thread(forward_engine_stderr, child->stderr_pipe.release(), output).detach();

    log::info(kTarget, "Java engine started, PID: {}", child->pid);

    {
        SlotLock lock(engine_process_slot());
        if (lock.poisoned()) {
            // Untracked, it runs until this process ends: its lifeline stays open till then.
            (void)child->stdin_pipe.release();
            return std::unexpected(std::string("poisoned lock: another task failed inside"));
        }
        // A record already there is dropped: its engine sees its input close and ends.
        engine_process_slot().record = EngineRecord{child->pid, std::move(child->stdin_pipe), output,
                                                    std::chrono::steady_clock::now(), oom_kills};
    }
    std::thread(watch_engine, child->pid, output).detach();
    return {};
}

}  // namespace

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
    sign::engine_stopping();  // what its calls under way end with is ours, not the engine's fault

    // The engine leads its own process group and is reaped only here, so its
    // id still names that group. SIGTERM first: the engine ends its PIN
    // dialog and removes its work folder; what is left after the grace is killed.
    if (auto asked = platform::kill_process_group(pid, SIGTERM); !asked) {
        log::warn(kTarget, "process-group kill failed: {}", asked.error());
    } else if (!platform::ended_within(pid, kStopGrace)) {
        log::warn(kTarget, "The Java engine did not end within {} s of SIGTERM: killing it",
                  std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count());
    }
    // Whatever of its group outlived it goes too (the unreaped engine keeps the group's id).
    if (auto killed = platform::kill_process_group(pid); !killed) {
        log::warn(kTarget, "process-group kill failed: {}", killed.error());
    } else {
        log::info(kTarget, "Java process tree killed via process-group kill (PID {})", pid);
    }
    // And its PIN dialogs, each in a session of its own.
    record->output->end_dialogs();

    if (auto killed = platform::kill_process(pid); !killed) {
        log::warn(kTarget, "Failed to kill Java process: {}", killed.error());
    } else {
        log::info(kTarget, "Java process killed (PID was {})", pid);
    }

    platform::wait_for(pid);  // the outcome does not matter, only that it has ended
}

}  // namespace sealdesk::java_sidecar
