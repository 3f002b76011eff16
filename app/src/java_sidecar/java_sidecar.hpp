#pragma once
// The signing engine's process: found beside the application, launched in
// its own process group, its output forwarded to the log (standard output at
// info, after the hand-over of its key's pin to the engine client; error
// output as warnings), stopped with its whole group when the window closes.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace sealdesk::java_sidecar {

// What the start needs of the running application: its resource folder.
struct AppHandle {
    std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
};

// The resource folder of this executable (the folder that holds it).
AppHandle default_app_handle();

// Launches the engine and returns once its process exists; nothing waits for
// it to listen.
std::expected<void, std::string> start_java_engine(const AppHandle& app);

// Ends the engine's process group and the engine, and reaps it. Safe to call
// any number of times.
void stop_java_engine();

// Whether an engine was started and not stopped since.
bool engine_held();

// Drops a leading "\\?\" (a verbatim path prefix); other paths come back unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p);

// Logs the engine's error output line by line until the stream ends; owns `fd`.
void forward_engine_stderr(int fd);

}  // namespace sealdesk::java_sidecar
