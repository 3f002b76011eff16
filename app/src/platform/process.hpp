#pragma once
// Child processes: started from an argument vector (never through a shell),
// with no descriptors inherited beyond the three standard streams.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sealdesk::platform {

// An owned file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Stream { inherit, null, pipe };

struct SpawnOptions {
    // With a '/' the program is taken as a path (relative to our working
    // folder); without one it is looked up on PATH.
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0]
    std::optional<std::filesystem::path> working_dir;
    bool own_process_group = false;
    Stream stdin_mode = Stream::inherit;
    Stream stdout_mode = Stream::inherit;
    Stream stderr_mode = Stream::inherit;
    // Variables set (a value) or removed (none) in the child's environment;
    // the rest of ours is passed on.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
};

struct Child {
    pid_t pid = -1;
    Fd stdin_pipe;   // write end, when asked for (close-on-exec: no other child gets it)
    Fd stdout_pipe;  // read ends, when asked for
    Fd stderr_pipe;
};

// Starts the program; the error is the operating system's text.
std::expected<Child, std::string> spawn(const SpawnOptions& opts);

// Starts the program and reaps it on a detached thread, so no zombie is left
// behind while it runs for as long as it likes (a browser, a file manager).
std::expected<void, std::string> spawn_detached(const SpawnOptions& opts);

// Signals every process of the group; the error is the operating system's text.
std::expected<void, std::string> kill_process_group(pid_t pgid, int signal = SIGKILL);
// Signals one process. A process that has already ended but is not yet reaped
// still counts as signalled.
std::expected<void, std::string> kill_process(pid_t pid);
// Whether a process with this id exists (ours or another user's).
bool process_running(pid_t pid);
// Waits for the child to end and reaps it; the exit status, when it has one.
std::optional<int> wait_for(pid_t pid);
// Waits, at most `limit`, for the child to end, without reaping it; whether it has ended.
bool ended_within(pid_t pid, std::chrono::milliseconds limit);

// A process known by a descriptor that names it alone: its id may be taken by
// another process once it has ended and been reaped, the descriptor never is.
class ProcessRef {
public:
    pid_t pid() const { return pid_; }
    // Whether it has ended (reaped or not).
    bool ended() const;
    // Kills its process group, while it leads one, then the process itself.
    void kill_with_group() const;

private:
    friend std::expected<ProcessRef, std::string> child_process(pid_t pid, pid_t parent);
    ProcessRef(pid_t pid, Fd fd) : pid_(pid), fd_(std::move(fd)) {}
    pid_t pid_;
    Fd fd_;
};

// The process `pid`, when it is a child of `parent`; why not otherwise.
std::expected<ProcessRef, std::string> child_process(pid_t pid, pid_t parent);

// Starts a new instance of this program (or of `program`, a newer version of
// it) with the same arguments, working folder and environment; the caller
// ends this one.
std::expected<void, std::string> start_new_instance(const std::optional<std::filesystem::path>& program = std::nullopt);

// The operating system's text for an errno value.
std::string os_error_text(int err);

}  // namespace sealdesk::platform
