#pragma once
// What the engine says on its output streams, as its readers collect it.
#include "platform/process.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sealdesk::java_sidecar {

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

    void closed(bool EngineOutput::*stream);
    // Ends the dialogs still open.
    void end_dialogs();
};

// The engine's standard output: the key hand-over, the PIN dialogs it
// starts, then information lines, logged at info. Owns `fd`.
void read_engine_stdout(int fd, pid_t pid, std::shared_ptr<EngineOutput> out);

// Logs the engine's error output line by line until the stream ends; owns `fd`.
void forward_engine_stderr(int fd, std::shared_ptr<EngineOutput> out);

}  // namespace sealdesk::java_sidecar
