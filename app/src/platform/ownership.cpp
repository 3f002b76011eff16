/*
 * Checks that files belong to the effective user or to root and are not writable by their group or
 * by others, for one path or for a whole tree. tree_owned_safely walks depth-first with a stack of
 * folder paths, reading each folder through an open descriptor and stating its entries relative to
 * it. It stops at the first entry that fails, reporting its path and the reason, or else returns
 * how many entries it judged.
 */
#include "platform/ownership.hpp"

#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace sealdesk::platform {
namespace fs = std::filesystem;
namespace {

// The owner is checked first, then write access for others, then for the group, so only the first
// failing reason is reported.
std::expected<void, std::string> judge(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(fmt::format("owned by uid {}", st.st_uid));
    if (st.st_mode & S_IWOTH) return std::unexpected(std::string("writable by others"));
    if (st.st_mode & S_IWGRP) return std::unexpected(std::string("writable by its group"));
    return {};
}

}  // namespace

std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    // A fixed 16 KiB buffer; when it is too small or the uid has no entry, the result is "uid N".
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return fmt::format("uid {}", uid);
}

std::expected<void, std::string> owned_safely(const std::filesystem::path& p) {
    struct stat st {};
    // stat follows links, so a link is judged by what it points to.
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    return judge(st);
}

std::expected<std::size_t, UntrustedEntry> tree_owned_safely(const std::filesystem::path& root) {
    // Folders already walked, so that links in a circle end.
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<fs::path> folders;
    std::size_t judged = 0;
    // One entry, by name in its folder (`dir`, an open descriptor, and
    // `parent`, its path) or by path (the root). Paths are made only when needed.
    auto visit = [&](int dir, const char* name, const fs::path* parent) -> std::expected<void, UntrustedEntry> {
        auto path_of = [&] { return parent ? *parent / name : fs::path(name); };
        struct stat st {};
        // Flags of 0 follow links, so a link is judged by its target and a link to a folder is
        // walked into; a failure here is then told apart as a dangling link or a real error.
        if (::fstatat(dir, name, &st, 0) != 0) {
            const fs::path p = path_of();
            const int err = errno;
            struct stat link {};
            // Not a link, or not even readable without following: the error of the first stat is
            // reported.
            if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
                return std::unexpected(UntrustedEntry{p, os_error_text(err)});
            // A link to nothing loads nothing, as long as only the owner or
            // root can create what it names (a runtime's link to sources
            // that were not installed, say).
            std::error_code ec;
            fs::path target = fs::read_symlink(p, ec);
            if (ec) return std::unexpected(UntrustedEntry{p, os_error_text(ec.value())});
            // A relative target is resolved from the link's folder, and an absolute one replaces
            // it: "/a/b/lib" linking to "../src/x" gives "/a/src/x".
            target = (p.parent_path() / target).lexically_normal();
            fs::path holder = target.parent_path();
            while (!fs::exists(holder, ec) && holder.has_relative_path()) holder = holder.parent_path();
            if (auto ok = owned_safely(holder); !ok)
                return std::unexpected(UntrustedEntry{p, fmt::format("a link to nothing in a folder {}", ok.error())});
            ++judged;
            return {};
        }
        ++judged;
        if (auto ok = judge(st); !ok) return std::unexpected(UntrustedEntry{path_of(), ok.error()});
        // A folder enters the stack only the first time its device and inode are seen, so circles
        // and a folder reached twice are walked once, though their links are still judged each
        // time.
        if (S_ISDIR(st.st_mode) && walked.emplace(st.st_dev, st.st_ino).second) folders.push_back(path_of());
        return {};
    };
    if (auto ok = visit(AT_FDCWD, root.c_str(), nullptr); !ok) return std::unexpected(ok.error());
    while (!folders.empty()) {
        // Taking from the back makes the walk depth-first.
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // On success fdopendir takes over the descriptor and closedir closes it; on failure it is
        // closed by hand.
        DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!d) {
            const int err = errno;
            if (fd >= 0) ::close(fd);
            return std::unexpected(UntrustedEntry{folder, os_error_text(err)});
        }
        std::expected<void, UntrustedEntry> ok;
        // readdir returns null both at the end and on an error, so errno is cleared first and
        // again after each visit, which may set it.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            ok = visit(::dirfd(d), e->d_name, &folder);
            if (!ok) break;
            errno = 0;
        }
        const int read_err = errno;
        ::closedir(d);
        // A failed entry wins over a read error in the same folder.
        if (!ok) return std::unexpected(ok.error());
        if (read_err != 0) return std::unexpected(UntrustedEntry{folder, os_error_text(read_err)});
    }
    // The count includes the root and every dangling link accepted.
    return judged;
}

}  // namespace sealdesk::platform
