#include "history/file_io.hpp"

#include "platform/ownership.hpp"
#include "platform/partial_file.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace sealdesk::files {
namespace {

using platform::Fd;

// Copies from the current offsets to the end; 0 or an errno value.
int copy_data(int in, int out) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

constexpr int kNulErr = -1;

constexpr int kNotRegularErr = -2;

// Opens a source for copying: only a regular file, refused (a folder, a FIFO,
// a device) before anything is created.
std::expected<std::pair<Fd, struct stat>, int> open_source(const std::string& src) {
    if (has_nul(src)) return std::unexpected(kNulErr);
    auto in = platform::open_regular_file(src);
    if (!in) return std::unexpected(in.error().err == 0 ? kNotRegularErr : in.error().err);
    return std::pair{std::move(in->fd), in->st};
}

std::string nul_or(int err) {
    if (err == kNulErr) return std::string(kNulInPath);
    if (err == kNotRegularErr) return std::string(platform::kNotRegularFile);
    return error_text(err);
}

}  // namespace

std::string error_text(int err) { return platform::os_error_text(err); }

bool exists(const std::string& path) {
    struct stat st{};
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

namespace {

// A plain absolute path split into folder and name, or nothing when listing its
// folder could answer differently from stat() ("..", ".", "//", a final "/").
std::optional<std::pair<std::string_view, std::string_view>> split_plain(std::string_view p) {
    if (p.size() < 2 || p[0] != '/' || p.back() == '/' || has_nul(p)) return std::nullopt;
    if (p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
        p.find("/../") != std::string_view::npos)
        return std::nullopt;
    const size_t slash = p.rfind('/');
    std::string_view name = p.substr(slash + 1);
    if (name == "." || name == "..") return std::nullopt;
    return std::pair{p.substr(0, slash == 0 ? 1 : slash), name};
}

// Names of one folder with their kinds; nothing when the folder cannot be listed
// or searched (then stat() decides). The names live in one buffer and the map
// looks them up without a string per name or per question. The map's keys view
// that buffer, so it never moves: a moved short string would take its
// characters along and leave the views pointing at the old object.
struct FolderNames {
    FolderNames() = default;
    FolderNames(const FolderNames&) = delete;
    FolderNames& operator=(const FolderNames&) = delete;

    std::string text;
    std::unordered_map<std::string_view, unsigned char> kinds;
    const unsigned char* find(std::string_view name) const {
        auto it = kinds.find(name);
        return it == kinds.end() ? nullptr : &it->second;
    }
};

std::unique_ptr<const FolderNames> list_folder(const std::string& dir) {
    if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return nullptr;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return nullptr;
    auto names = std::make_unique<FolderNames>();
    std::vector<std::pair<size_t, unsigned char>> entries;  // end of each name in the text, kind
    while (dirent* e = ::readdir(d)) {
        names->text += e->d_name;
        entries.emplace_back(names->text.size(), e->d_type);
    }
    ::closedir(d);
    names->kinds.reserve(entries.size());
    size_t from = 0;
    for (auto [to, kind] : entries) {
        names->kinds.emplace(std::string_view(names->text).substr(from, to - from), kind);
        from = to;
    }
    return names;
}

constexpr size_t kListFolderFrom = 32;  // below this, a stat() per path is cheaper

}  // namespace

std::vector<bool> exist_many(const std::vector<std::string_view>& paths) {
    std::vector<bool> out(paths.size(), false);
    std::unordered_map<std::string_view, std::vector<size_t>> by_folder;
    std::vector<size_t> single;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (auto parts = split_plain(paths[i])) by_folder[parts->first].push_back(i);
        else single.push_back(i);
    }
    for (auto& [dir, rows] : by_folder) {
        auto names = rows.size() >= kListFolderFrom ? list_folder(std::string(dir)) : nullptr;
        for (size_t i : rows) {
            if (!names) {
                single.push_back(i);
                continue;
            }
            const unsigned char* kind = names->find(split_plain(paths[i])->second);
            if (!kind) continue;  // not there
            // Links are followed, and some file systems do not tell the kind.
            if (*kind == DT_LNK || *kind == DT_UNKNOWN) single.push_back(i);
            else out[i] = true;
        }
    }
    for (size_t i : single) out[i] = exists(std::string(paths[i]));
    return out;
}

std::expected<std::string, std::string> read_all(const std::string& path) {
    if (has_nul(path)) return std::unexpected(std::string(kNulInPath));
    return platform::read_regular_file(path);
}

namespace {

// The source copied whole into a hidden file in `folder`, ready to take its
// name there in one step; the error is an errno value.
std::expected<platform::PartialFile, int> copy_beside(int in, mode_t mode, const platform::Folder& folder) {
    auto out = platform::PartialFile::create(folder, mode);
    if (!out) return std::unexpected(out.error());
    if (int err = copy_data(in, out->fd()); err != 0) return std::unexpected(err);
    return out;
}

CopyError copy_error(int err) { return CopyError{err, error_text(err)}; }

CopyError link_error(const platform::LinkError& e) { return CopyError{e.err, platform::link_error_text(e)}; }

}  // namespace

std::expected<platform::Folder, std::string> open_folder(const std::string& dir, bool create) {
    if (has_nul(dir)) return std::unexpected(std::string(kNulInPath));
    auto folder = platform::open_write_folder(dir, create);
    if (!folder) return std::unexpected(platform::link_error_text(folder.error()));
    return std::move(*folder);
}

std::expected<void, CopyError> copy_to_new(const std::string& src, const platform::Folder& folder,
                                           const std::string& name) {
    auto in = open_source(src);
    if (!in) return std::unexpected(CopyError{in.error(), nul_or(in.error()), true});
    if (has_nul(name)) return std::unexpected(CopyError{kNulErr, std::string(kNulInPath)});
    // A name taken already needs no copy to find out; "" and "." name the folder.
    struct stat st{};
    if (name.empty() || ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(copy_error(EEXIST));
    auto out = copy_beside(in->first.get(), in->second.st_mode & 0777, folder);
    if (!out) return std::unexpected(copy_error(out.error()));
    if (auto named = out->publish_new(name); !named) return std::unexpected(copy_error(named.error()));
    return {};
}

std::expected<void, CopyError> copy_to_new(const std::string& src, const std::string& dst) {
    if (has_nul(dst)) return std::unexpected(CopyError{kNulErr, std::string(kNulInPath)});
    const std::filesystem::path path(dst);
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected(copy_error(EEXIST));
    auto folder = platform::open_write_folder(path.parent_path().empty() ? "." : path.parent_path(), false);
    if (!folder) return std::unexpected(link_error(folder.error()));
    return copy_to_new(src, *folder, name);
}

namespace {

// The folder refuses a new file, or a new file over this one (a folder of
// someone else's with the sticky bit).
bool folder_refused(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::expected<void, CopyError> copy_replacing(const std::string& src, const std::string& dst) {
    auto in = open_source(src);
    if (!in) return std::unexpected(CopyError{in.error(), nul_or(in.error()), true});
    if (has_nul(dst)) return std::unexpected(CopyError{kNulErr, std::string(kNulInPath)});
    // A chosen link keeps being a link: the file it names is replaced, where
    // it is a link of this user's or root's.
    auto target = platform::write_target(dst);
    if (!target) return std::unexpected(link_error(target.error()));
    const platform::Folder& folder = target->folder;
    // Saving a file onto itself (or onto a link to it): nothing to write.
    struct stat dst_st{};
    mode_t mode = in->second.st_mode & 0777;
    const bool existed = ::fstatat(folder.fd.get(), target->name.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed) {
        if (dst_st.st_dev == in->second.st_dev && dst_st.st_ino == in->second.st_ino) return {};
        if (S_ISDIR(dst_st.st_mode)) return std::unexpected(copy_error(EISDIR));
        mode = dst_st.st_mode & 0777;  // the file replaced keeps its permissions
    }
    // The old file stays whole until the new one replaces it in one step.
    auto out = copy_beside(in->first.get(), mode, folder);
    int err = out ? 0 : out.error();
    if (out) {
        auto named = out->publish_replacing(target->name);
        if (named) return {};
        err = named.error();
    }
    if (!existed || !folder_refused(err)) return std::unexpected(copy_error(err));
    // The folder takes no new file, but the file itself may be writable: it
    // is written in place, from a copy read whole first, so that the time
    // in which it is neither the old file nor the new one is the write alone.
    // Never another user's file: they would own and keep this document.
    const auto not_own = [&] {
        return CopyError{EPERM, fmt::format("{} belongs to another user ({}): left as it is", target->path().native(),
                           platform::user_name(dst_st.st_uid))};
    };
    if (dst_st.st_uid != ::geteuid()) return std::unexpected(not_own());
    auto bytes = platform::read_regular_file(src);
    if (!bytes) return std::unexpected(CopyError{0, bytes.error(), true});
    if (auto done = platform::rewrite_in_place(folder, target->name, *bytes); !done)
        return std::unexpected(done.error() == platform::kNotOwnFile ? not_own() : copy_error(done.error()));
    return {};
}

}  // namespace sealdesk::files
