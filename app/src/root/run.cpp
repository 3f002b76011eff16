#include "root/run.hpp"

#include "java_sidecar/java_sidecar.hpp"
#include "lib/db.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "platform/memory.hpp"
#include "platform/partial_file.hpp"
#include "root/commands.hpp"
#include "shell/context.hpp"
#include "sign/engine_client.hpp"
#include "sign/signed_output.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <thread>

namespace sealdesk {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;  // the context is large; the main thread's stack is not

std::expected<shell::AppContext, std::string> context_thread_body(const shell::AssetTable& assets) {
    return shell::build_app_context(assets);
}

struct ContextJob {
    const shell::AssetTable* assets;
    std::optional<std::expected<shell::AppContext, std::string>> result;
};

void* context_thread_entry(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = context_thread_body(*job->assets);
    } catch (const std::exception& e) {
        job->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        job->result = std::unexpected(std::string("unknown failure"));
    }
    return nullptr;
}

// Ends the process at once, as a fatal error or the application's exit does:
// other threads (the engine's log forwarder, command tasks) may still be
// running, so nothing is torn down under them.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    end_process(101);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
shell::AppContext build_context_on_large_stack() {
    ContextJob job{&shell::embedded_assets(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_entry, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        fatal(fmt::format("failed to create the generated application context: {}",
                          job.result ? job.result->error() : std::string("no result")));
    }
    return std::move(**job.result);
}

}  // namespace

namespace {
// What the engine's start needs of the application, kept for its restarts.
java_sidecar::AppHandle& engine_handle() {
    static java_sidecar::AppHandle handle = java_sidecar::default_app_handle();
    return handle;
}
}  // namespace

void setup_hook(shell::AppHandle& app) {
    java_sidecar::AppHandle& handle = engine_handle();
    handle.resource_dir = [app]() { return app.resource_dir(); };
    handle.parent_window = app.x11_window;
#ifdef SEALDESK_TEST_HOOKS
    // Window tests lay out a runtime of their own: it is the only place looked in.
    if (const char* dir = std::getenv("SEALDESK_TEST_ENGINE_DIR"); dir && *dir) {
        handle.resource_dir = [d = std::filesystem::path(dir)]() -> std::expected<std::filesystem::path, std::string> {
            return d;
        };
        handle.development_tree.reset();
    }
#endif
    if (auto started = java_sidecar::start_java_engine(handle)) {
        log::info(log::kLib, "Java engine started successfully");
    } else {
        log::error(log::kLib, "Failed to start Java engine: {}", started.error());
    }
}

namespace {
// The engine again after a failed install or restart stopped it.
void restart_engine() {
    if (auto started = java_sidecar::start_java_engine(engine_handle())) {
        log::info(log::kLib, "Java engine started again");
    } else {
        log::error(log::kLib, "Failed to start Java engine again: {}", started.error());
    }
}
}  // namespace

void handle_window_event(const shell::Window&, const shell::WindowEvent& event) {
    switch (event.kind) {
        case shell::WindowEvent::Kind::close_requested:
        case shell::WindowEvent::Kind::destroyed:
            // Both events arrive when the window closes; the second stop finds
            // no engine and logs that.
            log::info(log::kLib, "Window event triggered Java shutdown: {}", event.debug());
            java_sidecar::stop_java_engine();
            break;
    }
}

void run() {
    platform::reuse_freed_memory();
    log::init_from_env();
    log::info(log::kLib, "Starting Corvane Sealdesk Offline...");

    // Start-up never stops here: every command opens its own connection later.
    if (auto db = open_db(); !db) {
        log::error(log::kLib, "Database initialization failed: {}", db.error());
    } else if (log::enabled(log::Level::info, log::kLib)) {
        log::info(log::kLib, "Database ready at: {}", debug_text(db_path().string()));
    }

    // What writes killed half-way left behind, cleared beside the window's start.
    std::thread([dir = sign::signed_output_path()] {
        if (const size_t n = platform::remove_dead_partials(dir))
            log::info(log::kSign, "Removed {} unfinished files of ended processes from {}", n, debug_text(dir.string()));
    }).detach();

    // Calls made before the setup hook starts the engine wait for its key too:
    // nothing leaves unpinned from the window.
    sign::engine_launched();

    shell::Builder builder;
    builder.plugin(shell::OpenerPlugin{})
        .plugin(shell::ProcessPlugin{.before_exit = java_sidecar::stop_java_engine,
                                     .after_failed_restart = restart_engine})
        .plugin(shell::UpdaterPlugin{.before_install = java_sidecar::stop_java_engine,
                                     .after_failed_install = restart_engine})
        .setup(setup_hook)
        .on_window_event(handle_window_event)
        .invoke_handler([](Invocation inv) { dispatch(std::move(inv)); });

    shell::AppContext context = build_context_on_large_stack();

    auto code = std::move(builder).run(std::move(context));
    if (!code) fatal(fmt::format("error while running the application: {}", code.error()));
    end_process(*code);
}

}  // namespace sealdesk
