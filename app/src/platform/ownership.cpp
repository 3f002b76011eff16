#include "platform/ownership.hpp"

#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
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

std::expected<void, std::string> judge(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(fmt::format("owned by uid {}", st.st_uid));
    if (st.st_mode & S_IWOTH) return std::unexpected(std::string("writable by others"));
    if (st.st_mode & S_IWGRP) return std::unexpected(std::string("writable by its group"));
    return {};
}

}  // namespace

std::expected<void, std::string> owned_safely(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    return judge(st);
}

std::expected<std::size_t, UntrustedEntry> tree_owned_safely(const std::filesystem::path& root) {
    // Folders already walked, so that links in a circle end.
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<fs::path> folders;
    std::size_t judged = 0;
    auto visit = [&](const fs::path& p) -> std::expected<void, UntrustedEntry> {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            const int err = errno;
            struct stat link {};
            if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
                return std::unexpected(UntrustedEntry{p, os_error_text(err)});
            // A link to nothing loads nothing, as long as only the owner or
            // root can create what it names (a runtime's link to sources
            // that were not installed, say).
            std::error_code ec;
            fs::path target = fs::read_symlink(p, ec);
            if (ec) return std::unexpected(UntrustedEntry{p, os_error_text(ec.value())});
            target = (p.parent_path() / target).lexically_normal();
            fs::path holder = target.parent_path();
            while (!fs::exists(holder, ec) && holder.has_relative_path()) holder = holder.parent_path();
            if (auto ok = owned_safely(holder); !ok)
                return std::unexpected(UntrustedEntry{p, fmt::format("a link to nothing in a folder {}", ok.error())});
            ++judged;
            return {};
        }
        ++judged;
        if (auto ok = judge(st); !ok) return std::unexpected(UntrustedEntry{p, ok.error()});
        if (S_ISDIR(st.st_mode) && walked.emplace(st.st_dev, st.st_ino).second) folders.push_back(p);
        return {};
    };
    if (auto ok = visit(root); !ok) return std::unexpected(ok.error());
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) return std::unexpected(UntrustedEntry{folder, os_error_text(errno)});
        std::expected<void, UntrustedEntry> ok;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            ok = visit(folder / name);
            if (!ok) break;
            errno = 0;
        }
        const int read_err = errno;
        ::closedir(d);
        if (!ok) return std::unexpected(ok.error());
        if (read_err != 0) return std::unexpected(UntrustedEntry{folder, os_error_text(read_err)});
    }
    return judged;
}

}  // namespace sealdesk::platform
