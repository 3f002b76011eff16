#pragma once
// Where a write or a delete lands, decided by this user alone: a path to a
// file or folder that we write or remove is walked name by name from open
// folder handles, and a symbolic link on the way is followed only when this
// user or root owns it; its owner and its target are read from one handle on
// the link itself. The write or the removal then goes through the folder
// handle that was checked, so no name swapped afterwards redirects it.
#include "platform/process.hpp"
#include "platform/regular_file.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace sealdesk::platform {

struct LinkError {
    int err = 0;                  // errno; 0 for a link of another user
    std::filesystem::path link;   // that link
    // EPERM from the calls on the user's own files: what stands at the name
    // instead (its kind and owner).
    mode_t mode = 0;
    uid_t owner = 0;
};

// "{link} is a link of another user: not followed", or the OS's text.
std::string link_error_text(const LinkError& e);

// Why the file `path` was left alone, without what followed from it:
// "{link} is a link of another user", "{path} belongs to another user
// ({name})", "{path} is a folder", "... is a symbolic link", "... is not a
// regular file", or the OS's text.
std::string refusal_text(const std::filesystem::path& path, const LinkError& e);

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

// Removes `path` when it names a regular file of this user that lies directly
// in `folder` (the same folder, reached by the walk above), from `folder`'s
// handle. Anything else stays: EXDEV when it lies elsewhere, EPERM when it is
// not this user's regular file, ENOENT when it is gone.
std::expected<void, LinkError> remove_own_file_in(const Folder& folder, const std::filesystem::path& path);

// Removes `path` when it names a regular file of this user, from the folder
// that the walk reaches; the last name is never followed. Anything else
// stays: EPERM (with its kind and owner) when it is not this user's regular
// file, ENOENT when it is gone.
std::expected<void, LinkError> remove_own_file(const std::filesystem::path& path);

// Opens `path` for reading when the walk (links of this user or root
// followed, the last name's too) reaches a regular file of this user. It is
// read from the very handle that was judged, so another user's link or file
// put at the name never gets read in its place. EPERM as above.
std::expected<RegularFile, LinkError> open_own_file(const std::filesystem::path& path);

}  // namespace sealdesk::platform
