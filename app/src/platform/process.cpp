/*
 * Wraps the POSIX process calls. spawn turns SpawnOptions into posix_spawn file actions and
 * attributes, an argv and an environment, and returns the parent's pipe ends in a Child. The pid
 * helpers then signal, wait on or reap such children by pid. ProcessRef holds a pidfd, so ended
 * and kill_with_group act on that one process even after its id is reused; child_process is the
 * only way to make one. start_new_instance reruns the executable with the arguments read from
 * /proc/self/cmdline.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace sealdesk::platform {

// The self check keeps a self-move from closing the descriptor it would then keep.
Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

namespace {

// The spawn attributes and file actions, released on every path out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

std::expected<Child, std::string> spawn(const SpawnOptions& opts) {
    SpawnSetup s;
    int rc = 0;
    // Keeps only the first nonzero result of the setup calls; later calls still run, and the first
    // failure is what gets reported before spawning.
    auto add = [&](int r) { if (rc == 0) rc = r; };

    // Standard streams. Pipe ends are close-on-exec; dup2 gives the child its
    // own copy without the flag.
    std::optional<Pipe> in_pipe, out_pipe, err_pipe;
    auto wire = [&](int target, Stream mode, std::optional<Pipe>& p) -> std::expected<void, std::string> {
        switch (mode) {
            case Stream::inherit: break;
            case Stream::null:
                add(posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                                     target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0));
                break;
            case Stream::pipe: {
                auto made = make_pipe();
                if (!made) return std::unexpected(made.error());
                p = std::move(*made);
                // The child gets the read end as stdin, or the write end as stdout or stderr; the
                // opposite end is the one handed back in Child.
                const int child_end = target == STDIN_FILENO ? p->read.get() : p->write.get();
                add(posix_spawn_file_actions_adddup2(&s.actions, child_end, target));
                break;
            }
        }
        return {};
    };
    if (auto r = wire(STDIN_FILENO, opts.stdin_mode, in_pipe); !r) return std::unexpected(r.error());
    if (auto r = wire(STDOUT_FILENO, opts.stdout_mode, out_pipe); !r) return std::unexpected(r.error());
    if (auto r = wire(STDERR_FILENO, opts.stderr_mode, err_pipe); !r) return std::unexpected(r.error());

    // Nothing of ours beyond the three streams reaches the child.
    add(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

    // A relative program path means relative to our working folder, so it is
    // made absolute before the child changes folder.
    bool by_path = opts.program.native().find('/') != std::string::npos;
    std::string program = by_path ? fs::absolute(opts.program).string() : opts.program.string();
    if (opts.working_dir) add(posix_spawn_file_actions_addchdir_np(&s.actions, opts.working_dir->c_str()));

    // An empty mask, with every signal reset to its default action, so signals we block or ignore
    // are not passed on to the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    add(posix_spawnattr_setsigmask(&s.attr, &none));
    add(posix_spawnattr_setsigdefault(&s.attr, &all));
    if (opts.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child lead a new group whose id is its own pid, the condition that
        // kill_process_group and kill_with_group check.
        add(posix_spawnattr_setpgroup(&s.attr, 0));
    }
    add(posix_spawnattr_setflags(&s.attr, flags));
    if (rc != 0) return std::unexpected(os_error_text(rc));

    std::vector<std::string> storage;
    storage.reserve(opts.args.size() + 1);
    // argv[0] is the program as given, not the absolute path that is run.
    storage.push_back(opts.program.string());
    for (const auto& a : opts.args) storage.push_back(a);
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> env_vector;
    char** env = environ;
    if (!opts.env_changes.empty()) {
        auto changed = [&](std::string_view entry) {
            return std::ranges::any_of(opts.env_changes, [&](const auto& change) {
                // Matches only the whole name followed by '=': a change for "PATH" drops
                // "PATH=/bin" but keeps "PATHEXT=x".
                return entry.size() > change.first.size() && entry.starts_with(change.first) &&
                       entry[change.first.size()] == '=';
            });
        };
        for (char** e = environ; e && *e; ++e)
            if (!changed(*e)) env_storage.emplace_back(*e);
        // Every changed name was dropped above; only those with a value come back, so a nullopt
        // removes the variable.
        for (const auto& [name, value] : opts.env_changes)
            if (value) env_storage.push_back(name + "=" + *value);
        for (auto& e : env_storage) env_vector.push_back(e.data());
        env_vector.push_back(nullptr);
        env = env_vector.data();
    }

    pid_t pid = -1;
    // posix_spawnp searches PATH, used only for a name without '/'.
    rc = by_path ? posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env)
                 : posix_spawnp(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), env);
    if (rc != 0) return std::unexpected(os_error_text(rc));

    Child child;
    child.pid = pid;
    if (in_pipe) child.stdin_pipe = std::move(in_pipe->write);
    if (out_pipe) child.stdout_pipe = std::move(out_pipe->read);
    if (err_pipe) child.stderr_pipe = std::move(err_pipe->read);
    return child;  // the ends that the child holds close here
}

std::expected<void, std::string> spawn_detached(const SpawnOptions& opts) {
    auto child = spawn(opts);
    if (!child) return std::unexpected(child.error());
    // The thread keeps only the pid; wait_for blocks until the child ends and reaps it, and its
    // result is discarded.
    std::thread([pid = child->pid] { wait_for(pid); }).detach();
    return {};
}

std::expected<void, std::string> kill_process_group(pid_t pgid, int signal) {
    // kill(-0) would signal our own group and kill(-1) every process we may signal, so neither
    // value gets through.
    if (pgid <= 1) return std::unexpected(os_error_text(EINVAL));
    // Only a group that the process still leads: a group id is never taken
    // over while its leader is unreaped.
    pid_t actual = ::getpgid(pgid);
    if (actual < 0) return std::unexpected(os_error_text(errno));
    if (actual != pgid) return std::unexpected(fmt::format("process {} does not lead its own process group", pgid));
    if (::kill(-pgid, signal) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> kill_process(pid_t pid) {
    // 0 would signal our own group and -1 every process we may signal; init (1) is refused too.
    if (pid <= 1) return std::unexpected(os_error_text(EINVAL));
    if (::kill(pid, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Signal 0 only checks existence. EPERM means it exists but belongs to another user; an unreaped
// child still counts as running.
bool process_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::optional<int> wait_for(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    // Any other result, for example ECHILD for a pid that is not our child or is already reaped,
    // gives nullopt.
    if (r != pid) return std::nullopt;
    // A child killed by a signal has no exit status, so it gives nullopt as well.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so wait_for can still reap it later; WNOHANG makes
        // each call a check, repeated every 10 ms until the limit.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return true;  // not our child any more: nothing left to wait for
        // With WNOHANG and a running child, waitid succeeds and leaves the zeroed si_pid alone, so
        // only a filled-in si_pid means the child has ended.
        if (info.si_pid == pid) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ProcessRef::ended() const {
    // A pidfd polls readable once its process has ended; a timeout of 0 makes this a check, not a
    // wait.
    pollfd p{fd_.get(), POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc != 0;  // readable once it has ended; an error: nothing left to wait for
}

void ProcessRef::kill_with_group() const {
    // A living leader keeps its group's id from being taken over. (A program
    // started through setsid leads its group only once setsid has run.)
    if (!ended() && ::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0u);
}

std::expected<ProcessRef, std::string> child_process(pid_t pid, pid_t parent) {
    if (pid <= 1) return std::unexpected(os_error_text(EINVAL));
    const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    ProcessRef ref(pid, Fd(static_cast<int>(fd)));
    // The parent, from the stat line: "pid (name) state ppid ...", the name may hold anything.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used because the name may itself hold ')' or spaces. For "42 (a) b) S 7
    // ...", close + 4 skips ") S " and atoi reads 7.
    const auto close = stat.rfind(')');
    pid_t ppid = -1;
    // An unreadable or short stat line leaves ppid at -1, which fails the check below for any real
    // parent.
    if (close != std::string::npos && close + 4 < stat.size()) ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid != parent) return std::unexpected(fmt::format("process {} is not a child of {}", pid, parent));
    // Still the same process as the descriptor's: what was read above was about it.
    if (ref.ended()) return std::unexpected(fmt::format("process {} has ended", pid));
    return ref;
}

std::expected<void, std::string> start_new_instance(const std::optional<fs::path>& program) {
    std::error_code ec;
    // /proc/self/exe links to the running executable; ec is set only on that path.
    fs::path exe = program ? *program : fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    // cmdline holds each argument ended by a NUL; argv[0] is dropped next, since spawn puts the
    // program path there.
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    SpawnOptions o;
    o.program = exe;
    if (!argv.empty()) o.args.assign(argv.begin() + 1, argv.end());
    // working_dir and env_changes are left empty, so the new instance gets our folder and
    // environment; no pipes are asked for, so the dropped Child holds none.
    auto child = spawn(o);
    if (!child) return std::unexpected(child.error());
    return {};  // this instance ends soon; the new one is nobody's child to reap
}

}  // namespace sealdesk::platform
