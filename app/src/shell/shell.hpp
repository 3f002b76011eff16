#pragma once
// The desktop shell: one GTK window with a WebKit web view that shows the
// embedded pages, carries their command calls to the back end and their
// replies back, and gives them the shell global object.
//
// Everything here runs on the main thread, except Reply sinks, which may be
// called from any thread and hand their answer to the main thread.
#include "lib/dispatch.hpp"
#include "shell/context.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sealdesk::shell {

// The running application, as the setup hook sees it.
class AppHandle {
public:
    // The folder of the executable: where resources shipped beside it live.
    std::expected<std::filesystem::path, std::string> resource_dir() const;
    // The main window's X11 id, for dialogs of other programs that belong to
    // it; 0 when it has none (Wayland).
    unsigned long x11_window = 0;
};

struct Window {
    std::string label;
};

// The window events the application hears about.
struct WindowEvent {
    enum class Kind { close_requested, destroyed };
    Kind kind;
    // The event in debug form, as log lines show it.
    std::string debug() const;
};

// Opens URLs and folders with the system's handler for the pages.
struct OpenerPlugin {};
// Lets the pages end or restart the application; `before_exit` runs first,
// `after_failed_restart` when the new instance could not be started.
struct ProcessPlugin {
    std::function<void()> before_exit;
    std::function<void()> after_failed_restart;
};

// Lets the pages update the application from the update server;
// `before_install` runs just before the new version becomes the current one,
// `after_failed_install` when the install failed after `before_install` ran.
struct UpdaterPlugin {
    std::function<void()> before_install;
    std::function<void()> after_failed_install;
};

// What the application registered with the shell.
struct ShellHooks {
    bool opener = false;
    bool process = false;
    bool updater = false;
    std::function<void()> before_exit;
    std::function<void()> after_failed_restart;
    std::function<void()> before_install;
    std::function<void()> after_failed_install;
    std::function<void(AppHandle&)> setup;
    std::function<void(const Window&, const WindowEvent&)> window_event;
    std::function<void(Invocation)> invoke;
};

class Builder {
public:
    Builder& plugin(OpenerPlugin);
    Builder& plugin(ProcessPlugin p);
    Builder& plugin(UpdaterPlugin p);
    // Called once, when the event loop runs and the window exists.
    Builder& setup(std::function<void(AppHandle&)> hook);
    // Called for every window event; the handler never holds the window open.
    Builder& on_window_event(std::function<void(const Window&, const WindowEvent&)> handler);
    // Receives every application command of the pages.
    Builder& invoke_handler(std::function<void(Invocation)> handler);

    // Builds the window from the context and runs the event loop until the
    // application ends; returns the process's exit code, or why the shell
    // could not be built.
    std::expected<int, std::string> run(AppContext context) &&;

private:
    ShellHooks hooks_;
};

}  // namespace sealdesk::shell
