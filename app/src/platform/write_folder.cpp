#include "platform/write_folder.hpp"

#include "platform/ownership.hpp"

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
    Fd last;           // O_PATH handle on `name` as it was judged; none when it is missing
    struct stat st {}; // of `last`
};

// The target of the link `link` (a handle on the link itself), read from that
// handle: what was judged is what is read, whatever the name holds now.
std::expected<std::string, int> link_target(int link, const struct stat& st) {
    std::string to(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlinkat(link, "", to.data(), to.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<size_t>(n) == to.size()) return std::unexpected(ENAMETOOLONG);  // not the size it said
    to.resize(static_cast<size_t>(n));
    return to;
}

// Walks `path` name by name from "/", as the kernel walks it, but each name is
// opened once without following it (O_PATH | O_NOFOLLOW) and then judged
// through that handle: a link's owner and its target come from the same look
// at the link, and a folder is entered through the very handle that was
// judged, so no name exchanged between a check and a use redirects the walk.
// The last name is not entered: it may be missing, or a file.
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
        Fd seen(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!seen) {
            if (errno == ENOENT && last) return Walked{std::move(dir), std::move(at), name, {}, {}};  // not there yet
            if (errno != ENOENT || !create) return fail(errno);
            // O_NOFOLLOW: a link put there meanwhile is refused, not followed.
            auto made = open_or_make_folder(dir.get(), name.c_str(), true);
            if (!made) return fail(made.error());
            dir = std::move(*made);
            at /= name;
            continue;
        }
        if (::fstat(seen.get(), &st) != 0) return fail(errno);
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return fail(ELOOP);
            if (!may_follow(st)) return fail(0, at / name);
            auto to = link_target(seen.get(), st);
            if (!to) return fail(to.error());
            const fs::path next(*to);
            push_names(todo, next);
            if (next.is_absolute()) {
                auto top = open_folder(AT_FDCWD, "/");
                if (!top) return fail(top.error());
                dir = std::move(*top);
                at = "/";
            }
            continue;
        }
        if (last) return Walked{std::move(dir), std::move(at), name, std::move(seen), st};
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        dir = std::move(seen);
        at /= name;
    }
    return Walked{std::move(dir), std::move(at), {}, {}, {}};
}

LinkError not_own(mode_t mode, uid_t owner) { return LinkError{EPERM, {}, mode, owner}; }

// Removes `name` from the folder `dir` when it is a regular file of this user.
std::expected<void, LinkError> remove_own_file_at(int dir, const fs::path& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(LinkError{errno, {}});
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_own(st.st_mode, st.st_uid));
    // Removed from the folder judged above: a name exchanged since then is
    // at worst a link or another file of this folder, never one elsewhere.
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(LinkError{errno, {}});
    return {};
}

}  // namespace

std::string link_error_text(const LinkError& e) {
    if (e.err != 0) return os_error_text(e.err);
    return fmt::format("{} is a link of another user: not followed", e.link.native());
}

std::string refusal_text(const fs::path& path, const LinkError& e) {
    if (e.err == 0) return fmt::format("{} is a link of another user", e.link.native());
    if (e.err != EPERM || e.mode == 0) return os_error_text(e.err);
    if (S_ISDIR(e.mode)) return fmt::format("{} is a folder", path.native());
    if (S_ISLNK(e.mode)) return fmt::format("{} is a symbolic link", path.native());
    if (!S_ISREG(e.mode)) return fmt::format("{} is not a regular file", path.native());
    return fmt::format("{} belongs to another user ({})", path.native(), user_name(e.owner));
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

std::expected<void, LinkError> remove_own_file_in(const Folder& folder, const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(LinkError{EISDIR, {}});
    auto there = open_write_folder(path.parent_path(), false);
    if (!there) return std::unexpected(there.error());
    struct stat ours {}, theirs {};
    if (::fstat(folder.fd.get(), &ours) != 0 || ::fstat(there->fd.get(), &theirs) != 0)
        return std::unexpected(LinkError{errno, {}});
    if (ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino) return std::unexpected(LinkError{EXDEV, {}});
    return remove_own_file_at(folder.fd.get(), name);
}

std::expected<void, LinkError> remove_own_file(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(not_own(S_IFDIR, ::geteuid()));
    auto folder = open_write_folder(path.parent_path(), false);
    if (!folder) return std::unexpected(folder.error());
    return remove_own_file_at(folder->fd.get(), name);
}

std::expected<RegularFile, LinkError> open_own_file(const fs::path& path) {
    auto walked = walk(path, false);
    if (!walked) return std::unexpected(walked.error());
    if (walked->name.empty()) return std::unexpected(not_own(S_IFDIR, ::geteuid()));
    if (!walked->last) return std::unexpected(LinkError{ENOENT, {}});
    const struct stat& st = walked->st;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(not_own(st.st_mode, st.st_uid));
    // An O_PATH handle cannot be read: it is opened again through its own
    // entry in /proc, which reaches the same file, never a name.
    const std::string own = fmt::format("/proc/self/fd/{}", walked->last.get());
    RegularFile file;
    file.fd = Fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.fd) return std::unexpected(LinkError{errno, {}});
    if (::fstat(file.fd.get(), &file.st) != 0) return std::unexpected(LinkError{errno, {}});
    if (file.st.st_dev != st.st_dev || file.st.st_ino != st.st_ino) return std::unexpected(LinkError{ESTALE, {}});
    return file;
}

}  // namespace sealdesk::platform
