#include "platform/write_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sealdesk::platform {
namespace {

// Only this user and root decide where our writes land. The kernel's
// protected-links rule also follows the folder owner's links and any link in
// a folder without the sticky bit: too wide where another user owns the
// folder or may write to it.
bool may_follow(const struct stat& link) { return link.st_uid == ::geteuid() || link.st_uid == 0; }

// The names of `p` in reverse order, so that the next one is at the back.
void push_names(std::vector<std::string>& todo, const fs::path& p) {
    std::vector<std::string> names;
    for (const auto& part : p.relative_path()) names.push_back(part.native());
    todo.insert(todo.end(), names.rbegin(), names.rend());
}

std::expected<Fd, int> open_folder(int at, const char* name) {
    Fd fd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

// A folder named `name` in `at`, made when missing (also by someone else meanwhile).
std::expected<Fd, int> open_or_make_folder(int at, const char* name, bool create) {
    for (int tries = 0;; ++tries) {
        auto fd = open_folder(at, name);
        if (fd || fd.error() != ENOENT || !create || tries == 2) return fd;
        if (::mkdirat(at, name, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    }
}

struct Walked {
    Fd dir;
    fs::path at;
    std::string name;  // empty when the path names the folder `at` itself
};

// Walks `path` name by name from "/", as the kernel walks it, but each link
// is judged by lstat through the descriptor of the folder it lies in before
// it is read, so neither can be swapped between the check and the reading.
// The last name is not opened: it may be missing, or a file.
std::expected<Walked, LinkError> walk(const fs::path& path, bool create) {
    auto fail = [](int err, fs::path link = {}) { return std::unexpected(LinkError{err, std::move(link)}); };
    fs::path start = path;
    if (!start.is_absolute()) {
        std::error_code ec;
        start = fs::current_path(ec) / path;
        if (ec) return fail(ec.value());
    }
    std::vector<std::string> todo;
    push_names(todo, start);
    auto root = open_folder(AT_FDCWD, "/");
    if (!root) return fail(root.error());
    Fd dir = std::move(*root);
    fs::path at = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            auto up = open_folder(dir.get(), "..");
            if (!up) return fail(up.error());
            dir = std::move(*up);
            at = at.parent_path();
            continue;
        }
        const bool last = todo.empty();  // a name followed by "/" must be a folder
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) return Walked{std::move(dir), std::move(at), name};  // not there yet
            if (errno != ENOENT || !create) return fail(errno);
            auto made = open_or_make_folder(dir.get(), name.c_str(), true);
            if (!made) return fail(made.error());
            dir = std::move(*made);
            at /= name;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return fail(ELOOP);
            if (!may_follow(st)) return fail(0, at / name);
            std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), to.data(), to.size());
            if (n < 0) return fail(errno);
            if (static_cast<size_t>(n) == to.size()) return fail(ENAMETOOLONG);  // changed meanwhile
            to.resize(static_cast<size_t>(n));
            const fs::path next(to);
            push_names(todo, next);
            if (next.is_absolute()) {
                auto top = open_folder(AT_FDCWD, "/");
                if (!top) return fail(top.error());
                dir = std::move(*top);
                at = "/";
            }
            continue;
        }
        if (last) return Walked{std::move(dir), std::move(at), name};
        // A link put there since the lstat is refused (O_NOFOLLOW), not followed.
        auto sub = open_folder(dir.get(), name.c_str());
        if (!sub) return fail(sub.error());
        dir = std::move(*sub);
        at /= name;
    }
    return Walked{std::move(dir), std::move(at), {}};
}

}  // namespace

std::string link_error_text(const LinkError& e) {
    if (e.err != 0) return os_error_text(e.err);
    return fmt::format("{} is a link of another user: not followed", e.link.native());
}

std::expected<Folder, LinkError> open_write_folder(const fs::path& dir, bool create) {
    auto walked = walk(dir, create);
    if (!walked) return std::unexpected(walked.error());
    if (walked->name.empty()) return Folder{std::move(walked->dir), dir};
    auto fd = open_or_make_folder(walked->dir.get(), walked->name.c_str(), create);
    if (!fd) return std::unexpected(LinkError{fd.error(), {}});
    return Folder{std::move(*fd), dir};
}

std::expected<WriteTarget, LinkError> write_target(const fs::path& path) {
    auto walked = walk(path, false);
    if (!walked) return std::unexpected(walked.error());
    if (walked->name.empty()) return std::unexpected(LinkError{EISDIR, {}});
    return WriteTarget{Folder{std::move(walked->dir), std::move(walked->at)}, std::move(walked->name)};
}

}  // namespace sealdesk::platform
