// The engine's life after its launch: watching for its end, its cause, and the pauses before it starts again.
#include "java_sidecar/engine_life.hpp"

#include "lib/log.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "sign/engine_client.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sealdesk::java_sidecar {
namespace {

constexpr auto kTarget = log::kSidecar;
// The engine's exit status when its port is taken.
constexpr int kPortTakenStatus = 98;
// An engine that ran this long before it ended counts as a first end again.
constexpr auto kSteadyRun = std::chrono::minutes(1);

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

// An engine that never handed over its key could not start: the port taken,
// a library missing (its last line), ...
void tell_failed_start(const siginfo_t& info, const std::string& how, const std::string& last_line,
                       std::chrono::steady_clock::time_point retry_at, const std::string& after) {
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
}

// An engine that ran ended by itself.
void tell_unexpected_end(const siginfo_t& info, const std::string& last_line, const EngineRecord& record,
                         std::chrono::steady_clock::time_point retry_at, const std::string& after) {
    const auto now_kills = platform::oom_kills();
    const bool oom_killed = now_kills && record.oom_kills_at_start && *now_kills > *record.oom_kills_at_start;
    const std::string cause = cause_of_end(info, last_line, oom_killed);
    log::warn(kTarget, "The signing engine ended unexpectedly ({}): {}", cause, after);
    sign::engine_down({fmt::format("The signing engine stopped unexpectedly ({}); it is being started again: try again",
                                   cause),
                       true, retry_at});
}

// Tells calls why the engine `pid` ended, unless it was ours to stop.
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
    if (!handed_over) tell_failed_start(info, how, last_line, retry_at, after);
    else tell_unexpected_end(info, last_line, *record, retry_at, after);
}

}  // namespace

std::chrono::milliseconds next_pause(Slot& slot, bool ran_steadily) {
    if (ran_steadily) slot.failures = 0;
    const size_t at = slot.failures++;
    if (slot.pauses.empty()) return {};
    return slot.pauses[std::min(at, slot.pauses.size() - 1)];
}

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

}  // namespace sealdesk::java_sidecar
