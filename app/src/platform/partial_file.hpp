#pragma once
// Files that appear under their final name only when whole. The bytes go to a
// hidden ".partial-<pid>-<n>" in the final folder, are synced, and only then
// does the file take its name, in one step. A process killed half-way leaves
// only the hidden file, which remove_dead_partials clears once that process
// has ended.
#include "platform/process.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace sealdesk::platform {

class PartialFile {
public:
    // Creates a new hidden file in `dir` with `mode` (less the umask). The
    // error is an errno value.
    static std::expected<PartialFile, int> create(const std::filesystem::path& dir, mode_t mode = 0644);

    PartialFile(PartialFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // A file that never got its name is removed.
    ~PartialFile();

    // For writing; -1 once the file is synced and closed.
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }

    // Gives the file the name `to` (in the folder it was made in) unless that
    // name is taken: EEXIST then, and the caller may try another name. Never
    // replaces a file.
    std::expected<void, int> publish_new(const std::filesystem::path& to);
    // Gives the file the name `to`, replacing what has that name.
    std::expected<void, int> publish_replacing(const std::filesystem::path& to);

private:
    PartialFile(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // Syncs and closes the file, once; the bytes are on disk before any name.
    std::expected<void, int> finish();
    // Syncs the folder of `to`, so that the new name itself lasts.
    std::expected<void, int> sync_folder(const std::filesystem::path& to);

    Fd fd_;
    std::filesystem::path path_;  // empty once published (or moved from)
};

// Removes what writes killed half-way left in `dir`: regular files of this
// user directly in it named exactly ".partial-<pid>-<n>" whose process no
// longer runs. Links, folders, other users' files and other names stay. The
// number removed.
size_t remove_dead_partials(const std::filesystem::path& dir);

struct LinkError {
    int err = 0;                  // errno; 0 for a link this user may not follow
    std::filesystem::path link;   // that link
};

// Where a write to `path` lands: the path with every symbolic link on the way
// (folders and the last name, a relative link read from its own folder)
// followed to the end, no link left in it. A link to a missing file gives
// that file's path. A link in a folder that others may write and that has
// the sticky bit is followed only when it belongs to this user or to the
// folder's owner, as the kernel's protected links are; any other is an error
// that names it. ELOOP after 40 links.
std::expected<std::filesystem::path, LinkError> link_target(const std::filesystem::path& path);

// Writes `bytes` over an existing regular file, for a folder that takes no
// new file: the file keeps its inode, owner, mode and links. Room for the new
// size is reserved first (fallocate; where the file system has none, zeros
// written beyond the old end), so a disk too full refuses with ENOSPC before
// any old byte is overwritten. The new bytes go over the old ones from the
// start, the rest is cut off, then the file is synced. This cannot be one step: a write cut short leaves the new bytes so
// far followed by the old ones beyond them. The error is an errno value.
std::expected<void, int> rewrite_in_place(const std::filesystem::path& file, std::string_view bytes);

}  // namespace sealdesk::platform
