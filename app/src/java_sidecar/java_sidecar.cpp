// Starting and stopping the engine's process: its launch and record, and its stop with its whole group.
#include "java_sidecar/java_sidecar.hpp"

#include "java_sidecar/engine_folder.hpp"
#include "java_sidecar/engine_life.hpp"
#include "java_sidecar/engine_output.hpp"
#include "java_sidecar/engine_slot.hpp"
#include "lib/log.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "sign/engine_client.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace sealdesk::java_sidecar {
namespace {

constexpr auto kTarget = log::kSidecar;
constexpr const char* kPortArg = "-Dsigner.port=18899";
// How long the engine has to end by itself after SIGTERM before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(2);

std::expected<void, std::string> start_engine(const AppHandle& app);

// An engine that ends by itself, or does not start, is started again by a
// later call, as this one was, after the pauses of `app`.
void arrange_restarts(const AppHandle& app) {
    {
        SlotLock lock(engine_process_slot());
        if (!lock.poisoned()) engine_process_slot().pauses = app.restart_pauses;
    }
    sign::set_engine_restarter([app] {
        log::warn(kTarget, "Starting the signing engine again: it ended or could not start");
        if (auto again = start_engine(app); !again)
            log::error(kTarget, "Failed to start the signing engine again: {}", again.error());
    });
    sign::set_engine_end_check(settle_engine_end);
}

// A start that fails before the engine exists is the answer of calls until
// a later one tries again: nothing goes to whatever else listens on the port.
// `text`: what calls answer, when not the usual "could not start" with `why`.
std::expected<void, std::string> start_failed(std::string why, std::string text = {}) {
    std::chrono::steady_clock::time_point retry_at;
    {
        SlotLock lock(engine_process_slot());
        retry_at = std::chrono::steady_clock::now() + next_pause(engine_process_slot(), false);
    }
    sign::engine_down({text.empty() ? fmt::format(sign::kStartFailedText, why) : text, false, retry_at});
    return std::unexpected(std::move(why));
}

// The engine's command line, folder and environment.
platform::SpawnOptions launch_options(const EngineFolder& folder, const AppHandle& app) {
    platform::SpawnOptions opts;
    opts.program = folder.java;
    // The engine starts in the archive's folder, so a relative archive path
    // (a relative resource folder) would no longer name the archive there.
    std::error_code abs_ec;
    fs::path jar_arg = fs::absolute(folder.jar, abs_ec);
    if (abs_ec) jar_arg = folder.jar;
    opts.args = {kPortArg, "-jar", jar_arg.string()};
    opts.working_dir = folder.jar.parent_path();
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
    return opts;
}

std::expected<void, std::string> start_engine(const AppHandle& app) {
    log::info(kTarget, "Attempting to start Java signing engine...");
    arrange_restarts(app);
    auto folder = find_engine_folder(app);
    if (!folder) return start_failed(std::move(folder.error().why), std::move(folder.error().text));
    const platform::SpawnOptions opts = launch_options(*folder, app);

    // From here calls wait for the new engine's key instead of trusting whatever listens.
    sign::engine_launched();
    const auto oom_kills = platform::oom_kills();
    auto child = platform::spawn(opts);
    if (!child) return start_failed(fmt::format("Failed to spawn Java process: {}", child.error()));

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

std::expected<void, std::string> start_java_engine(const AppHandle& app) {
    {
        // A start asked for by the application begins the count of ends afresh.
        SlotLock lock(engine_process_slot());
        if (!lock.poisoned()) engine_process_slot().failures = 0;
    }
    return start_engine(app);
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
