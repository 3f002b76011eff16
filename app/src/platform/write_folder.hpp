#pragma once
// Where a write or a delete lands, decided by this user alone: a path to a
// file or folder that we write or remove is walked name by name from open
// folder handles, and a symbolic link on the way is followed only when this
// user or root owns it; its owner and its target are read from one handle on
// the link itself. The write or the removal then goes through the folder
// handle that was checked, so no name swapped afterwards redirects it.
#include "platform/process.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace sealdesk::platform {

struct LinkError {
    int err = 0;                  // errno; 0 for a link of another user
    std::filesystem::path link;   // that link
};

// "{link} is a link of another user: not followed", or the OS's text.
std::string link_error_text(const LinkError& e);

// A folder held open for writing into.
struct Folder {
    Fd fd;                        // O_PATH, reached as the walk found it
    std::filesystem::path path;   // as it was named, for texts and the paths we answer
};

// Opens the folder `dir` for writing into. With `create`, missing folders on
// the way are made (mkdirat from the folder checked before them). Every link
// on the way, the last name's too, is followed only when it belongs to this
// user or root; a relative link is read from its own folder. ELOOP after 40
// links.
std::expected<Folder, LinkError> open_write_folder(const std::filesystem::path& dir, bool create);

// The folder in which a write to `path` lands and the name there: every link
// on the way followed as above, the last one too, so that a link to a missing
// file gives the folder and name of that file. The name is never a link of
// another user (but may be a folder, or missing). EISDIR for a path that
// names a folder.
struct WriteTarget {
    Folder folder;                // path: the folder reached, links followed
    std::string name;
    std::filesystem::path path() const { return folder.path / name; }
};
std::expected<WriteTarget, LinkError> write_target(const std::filesystem::path& path);

// Removes the last name of `path` from the folder that the walk above reaches
// (links on the way followed only when this user's or root's). The last name
// itself is never followed: a link there is removed, not what it leads to;
// a folder is not removed (EISDIR).
std::expected<void, LinkError> remove_name(const std::filesystem::path& path);

// Removes `path` when it names a regular file of this user that lies directly
// in `folder` (the same folder, reached by the walk above), from `folder`'s
// handle. Anything else stays: EXDEV when it lies elsewhere, EPERM when it is
// not this user's regular file, ENOENT when it is gone.
std::expected<void, LinkError> remove_own_file_in(const Folder& folder, const std::filesystem::path& path);

}  // namespace sealdesk::platform
