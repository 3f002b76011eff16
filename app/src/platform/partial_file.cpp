#include "platform/partial_file.hpp"

#include <dirent.h>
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

// Removes dead partials from the folder open as `dir` (for reading).
size_t remove_dead_partials_at(int dir) {
    Fd listed(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return 0;
    DIR* d = ::fdopendir(listed.get());
    if (!d) return 0;
    listed.release();  // closedir closes it
    size_t removed = 0;
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(d)) {
        const auto owner = partial_owner(e->d_name);
        if (!owner || process_running(*owner)) continue;
        // Links are not followed: only a plain file of ours of that name.
        struct stat st {};
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (::unlinkat(dir, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace

std::expected<PartialFile, int> PartialFile::create(const Folder& dir, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    // Open for reading, so that the folder can be listed and synced.
    Fd folder(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(errno);
    remove_dead_partials_at(folder.get());
    for (;;) {
        // Short, whatever the final name: it must fit where that one fits.
        std::string name = fmt::format("{}{}-{}", kPartialPrefix, ::getpid(), counter.fetch_add(1));
        const int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return PartialFile(std::move(folder), Fd(fd), std::move(name));
        if (errno != EEXIST) return std::unexpected(errno);
    }
}

PartialFile::~PartialFile() {
    if (!name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

std::expected<void, int> PartialFile::finish() {
    if (!fd_) return {};
    if (::fsync(fd_.get()) != 0) return std::unexpected(errno);
    // close() can report a failed write-back too.
    if (::close(fd_.release()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> PartialFile::publish_new(const std::string& to) {
    if (name_.empty()) return std::unexpected(EBADF);
    if (auto done = finish(); !done) return done;
    // One step that never replaces a file; where the file system cannot do
    // that, a second link and the hidden name removed.
    const int dir = dir_.get();
    int rc = ::renameat2(dir, name_.c_str(), dir, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        rc = ::linkat(dir, name_.c_str(), dir, to.c_str(), 0);
        if (rc == 0) ::unlinkat(dir, name_.c_str(), 0);
    }
    if (rc != 0) return std::unexpected(errno);
    name_.clear();
    // The new name itself must last too.
    if (::fsync(dir) != 0) {
        const int err = errno;
        ::unlinkat(dir, to.c_str(), 0);  // ours, and not known to be on disk for good
        return std::unexpected(err);
    }
    return {};
}

std::expected<void, int> PartialFile::publish_replacing(const std::string& to) {
    if (name_.empty()) return std::unexpected(EBADF);
    if (auto done = finish(); !done) return done;
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), to.c_str()) != 0) return std::unexpected(errno);
    name_.clear();
    if (::fsync(dir_.get()) != 0) return std::unexpected(errno);
    return {};
}

size_t remove_dead_partials(const fs::path& dir) {
    auto folder = open_write_folder(dir, false);
    if (!folder) return 0;
    Fd listed(::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return listed ? remove_dead_partials_at(listed.get()) : 0;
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

std::expected<void, int> rewrite_in_place(const Folder& dir, const std::string& name, std::string_view bytes) {
    // Non-blocking, so that a FIFO put there is refused, not waited on.
    Fd fd(::openat(dir.fd.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // Another user's file (one they may have linked here) keeps its content.
    if (st.st_uid != ::geteuid()) return std::unexpected(kNotOwnFile);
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
