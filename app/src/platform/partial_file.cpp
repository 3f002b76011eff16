#include "platform/partial_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace sealdesk::platform {
namespace {

constexpr std::string_view kPartialPrefix = ".partial-";

// The process id in ".partial-<pid>-<n>" (decimal digits only), if the name is one.
std::optional<pid_t> partial_owner(std::string_view name) {
    if (!name.starts_with(kPartialPrefix)) return std::nullopt;
    name.remove_prefix(kPartialPrefix.size());
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = name.substr(0, dash), number = name.substr(dash + 1);
    auto digits = [](std::string_view t) {
        return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(number)) return std::nullopt;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

fs::path folder_of(const fs::path& p) {
    fs::path dir = p.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

std::expected<PartialFile, int> PartialFile::create(const fs::path& dir, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    for (;;) {
        // Short, whatever the final name: it must fit where that one fits.
        fs::path path = dir / fmt::format("{}{}-{}", kPartialPrefix, ::getpid(), counter.fetch_add(1));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return PartialFile(Fd(fd), std::move(path));
        if (errno != EEXIST) return std::unexpected(errno);
    }
}

PartialFile::~PartialFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, int> PartialFile::finish() {
    if (!fd_) return {};
    if (::fsync(fd_.get()) != 0) return std::unexpected(errno);
    // close() can report a failed write-back too.
    if (::close(fd_.release()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> PartialFile::sync_folder(const fs::path& to) {
    Fd dir(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> PartialFile::publish_new(const fs::path& to) {
    if (path_.empty()) return std::unexpected(EBADF);
    if (auto done = finish(); !done) return done;
    // One step that never replaces a file; where the file system cannot do
    // that, a second link and the hidden name removed.
    int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::link(path_.c_str(), to.c_str());
        if (rc == 0) ::unlink(path_.c_str());
    }
    if (rc != 0) return std::unexpected(errno);
    path_.clear();
    if (auto synced = sync_folder(to); !synced) {
        ::unlink(to.c_str());  // ours, and not known to be on disk for good
        return synced;
    }
    return {};
}

std::expected<void, int> PartialFile::publish_replacing(const fs::path& to) {
    if (path_.empty()) return std::unexpected(EBADF);
    if (auto done = finish(); !done) return done;
    if (::rename(path_.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    path_.clear();
    return sync_folder(to);
}

size_t remove_dead_partials(const fs::path& dir) {
    size_t removed = 0;
    const uid_t me = ::geteuid();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = partial_owner(it->path().filename().native());
        if (!owner || process_running(*owner)) continue;
        // Links are not followed: only a plain file of ours of that name.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// The kernel's rule for protected links: in a folder that others may write
// and that has the sticky bit, a link is followed only when it belongs to
// this user or to the folder's owner. Applied whether or not the machine
// turns that rule on, so that a link planted in /tmp never redirects a save.
bool may_follow(const struct stat& link, const struct stat& folder) {
    if (link.st_uid == ::geteuid()) return true;
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
    return link.st_uid == folder.st_uid;
}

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

}  // namespace

std::expected<fs::path, LinkError> link_target(const fs::path& path) {
    auto fail = [](int err, fs::path link = {}) { return std::unexpected(LinkError{err, std::move(link)}); };
    fs::path start = path;
    if (!start.is_absolute()) {
        std::error_code ec;
        start = fs::current_path(ec) / path;
        if (ec) return fail(ec.value());
    }
    // Walked name by name from an open folder, as the kernel walks it: each
    // link is judged by lstat on the link and fstat on the folder it lies in,
    // both through that folder's descriptor, so neither can be swapped
    // between the check and the reading of the link.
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
            if (errno == ENOENT && last) return at / name;  // a file not there yet
            return fail(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return fail(ELOOP);
            struct stat folder {};
            if (::fstat(dir.get(), &folder) != 0) return fail(errno);
            if (!may_follow(st, folder)) return fail(0, at / name);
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
        if (last) return at / name;
        auto sub = open_folder(dir.get(), name.c_str());
        if (!sub) return fail(sub.error());
        dir = std::move(*sub);
        at /= name;
    }
    return at;  // the path names a folder
}

namespace {

// Writes zeros from `from` to `to`; 0 or an errno value.
int write_zeros(int fd, off_t from, off_t to) {
    const std::string zeros(1 << 16, '\0');
    while (from < to) {
        const ssize_t w = ::pwrite(fd, zeros.data(), static_cast<size_t>(std::min<off_t>(to - from, zeros.size())), from);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        from += w;
    }
    return 0;
}

// Makes room on the disk for `size` bytes of the file before any old byte is
// overwritten. Where the file system cannot reserve, the part beyond the old
// end is written with zeros instead, which takes the same room. On failure
// the file is cut back to its old size, its old bytes untouched.
std::expected<void, int> reserve(int fd, off_t old_size, off_t size) {
    if (size == 0) return {};
    int rc;
    do rc = ::fallocate(fd, 0, 0, size);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    int err = errno;
    if (err == EOPNOTSUPP) {
        if (size <= old_size) return {};  // over the old bytes only
        err = write_zeros(fd, old_size, size);
        if (err == 0) return {};
    }
    if (size > old_size) ::ftruncate(fd, old_size);
    return std::unexpected(err);
}

}  // namespace

std::expected<void, int> rewrite_in_place(const fs::path& file, std::string_view bytes) {
    // Non-blocking, so that a FIFO put there is refused, not waited on.
    Fd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (auto room = reserve(fd.get(), st.st_size, static_cast<off_t>(bytes.size())); !room) return room;
    // Over the old bytes rather than after cutting them, into room already
    // reserved: a full disk does not stop the write half-way (on file systems
    // that write in place).
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        done += static_cast<size_t>(w);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return std::unexpected(errno);
    if (::fsync(fd.get()) != 0) return std::unexpected(errno);
    if (::close(fd.release()) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace sealdesk::platform
