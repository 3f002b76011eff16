#pragma once
// The signing engine's process: found whole (runtime, archive and the
// archive's libraries from one trusted folder) beside the application,
// launched in its own process group, its output forwarded to the log
// (standard output at info, after the hand-over of its key's pin to the
// engine client; error output as warnings), started again by the next call
// when it ends by itself or could not start (after a pause that grows while
// it keeps ending), stopped with its whole group and its PIN dialogs when the
// window closes, and ending by itself when this process ends.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::java_sidecar {

// What the start needs of the running application: its resource folder, the
// development tree when this executable was built in one, and the window the
// engine's PIN dialog belongs to.
struct AppHandle {
    std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
    std::optional<std::filesystem::path> development_tree;
    unsigned long parent_window = 0;  // X11 id; 0: none (no window, or not X11)
    // The pause before each new start while the engine keeps ending or failing
    // to start: the first entry after the first end, the last one from then on.
    // An engine that ran a minute before it ended starts the count afresh.
    std::vector<std::chrono::milliseconds> restart_pauses{std::chrono::seconds(0), std::chrono::seconds(5),
                                                          std::chrono::seconds(30)};
};

// The resource folder of this executable (the folder that holds it) and its
// development tree.
AppHandle default_app_handle();

// The development tree's `app/binaries`, when this executable lives in the
// build folder of the source tree it was built from; none otherwise (an
// installed copy). The working folder plays no part.
std::optional<std::filesystem::path> development_binaries();

// Launches the engine and returns once its process exists; nothing waits for
// it to listen. Candidate folders, the first whole and trusted one taken:
// `<resource dir>/binaries`, `<resource dir>`, the development tree. The engine's standard input is a pipe whose other end only
// this process holds: the engine ends when this process does, however it ends.
// A failure is also the answer of engine calls until a later call, after the
// pause, tries again.
std::expected<void, std::string> start_java_engine(const AppHandle& app);

// Ends the engine's process group (SIGTERM, then SIGKILL after a grace) and
// the engine, and reaps it. Safe to call any number of times.
void stop_java_engine();

// Whether an engine was started and not stopped since.
bool engine_held();

// Drops a leading "\\?\" (a verbatim path prefix); other paths come back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);

}  // namespace sealdesk::java_sidecar
