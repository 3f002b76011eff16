#pragma once
// Files that appear under their final name only when whole. The bytes go to a
// hidden ".partial-<pid>-<n>" in the final folder, are synced, and only then
// does the file take its name, in one step. A process killed half-way leaves
// only the hidden file, which remove_dead_partials clears once that process
// has ended.
#include "platform/process.hpp"
#include "platform/write_folder.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace sealdesk::platform {

class PartialFile {
public:
    // Creates a new hidden file in `dir` with `mode` (less the umask), after
    // removing what writes of this user killed half-way left there. The
    // error is an errno value.
    static std::expected<PartialFile, int> create(const Folder& dir, mode_t mode = 0644);

    PartialFile(PartialFile&& o) noexcept
        : dir_(std::move(o.dir_)), fd_(std::move(o.fd_)), name_(std::exchange(o.name_, {})) {}
    PartialFile& operator=(PartialFile&&) = delete;
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // A file that never got its name is removed, from the folder it was made in.
    ~PartialFile();

    // For writing; -1 once the file is synced and closed.
    int fd() const { return fd_.get(); }

    // Gives the file the name `to` in its folder unless that name is taken:
    // EEXIST then, and the caller may try another name. Never replaces a file.
    std::expected<void, int> publish_new(const std::string& to);
    // Gives the file the name `to` in its folder, replacing what has that name.
    std::expected<void, int> publish_replacing(const std::string& to);

private:
    PartialFile(Fd dir, Fd fd, std::string name) : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)) {}
    // Syncs and closes the file, once; the bytes are on disk before any name.
    std::expected<void, int> finish();

    Fd dir_;            // the folder, open for reading (and syncing)
    Fd fd_;
    std::string name_;  // empty once published (or moved from)
};

// Removes what writes killed half-way left in `dir`: regular files of this
// user directly in it named exactly ".partial-<pid>-<n>" whose process no
// longer runs. Links, folders, other users' files and other names stay. The
// number removed. The folder is reached as open_write_folder reaches it.
size_t remove_dead_partials(const std::filesystem::path& dir);

// The error of rewrite_in_place for a file that this user does not own.
inline constexpr int kNotOwnFile = -1;

// Writes `bytes` over an existing regular file, for a folder that takes no
// new file: the file keeps its inode, owner, mode and links. Room for the new
// size is reserved first (fallocate; where the file system has none, zeros
// written beyond the old end), so a disk too full refuses with ENOSPC before
// any old byte is overwritten. The new bytes go over the old ones from the
// start, the rest is cut off, then the file is synced. This cannot be one step: a write cut short leaves the new bytes so
// far followed by the old ones beyond them. The error is an errno value.
// Only a file of this user is written into: kNotOwnFile for another's.
std::expected<void, int> rewrite_in_place(const Folder& dir, const std::string& name, std::string_view bytes);

}  // namespace sealdesk::platform
