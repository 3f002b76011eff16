#pragma once
// File system steps shared by the file commands: existence as "metadata can
// be read (links followed)", whole-file reads and copies that never truncate
// the source or overwrite a file by accident. Errors are the OS's own texts.
#include "platform/write_folder.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::files {

// Paths are handed to the OS as C strings; a NUL would cut them short.
inline constexpr std::string_view kNulInPath = "path contains a NUL character";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::string error_text(int err);

// The file system returns the path's metadata, links followed; a folder counts.
bool exists(const std::string& path);

// exists() for many paths at once. Where many paths share a folder, the folder
// is listed once instead of asking for each path (the history's signed files
// all lie in one folder); links, and anything unusual, are still looked up.
std::vector<bool> exist_many(const std::vector<std::string_view>& paths);

// The whole file; a folder fails with the OS's "Is a directory", a FIFO or a
// device with "not a regular file" (without waiting on it), a file larger than
// memory with the OS's "Cannot allocate memory".
std::expected<std::string, std::string> read_all(const std::string& path);

struct CopyError {
    int err = 0;
    std::string text;
    bool at_source = false;  // the source is at fault (a folder, a FIFO), not the target
};
// Both copies read regular files only, as read_all does, and write a hidden
// file beside the target that takes the target's name only once it is whole
// and synced: a copy cut short never lies under the name. Before that, the
// hidden files that killed copies of this user left in the folder go.
// Copies to a name that must not exist yet: err is EEXIST when it is taken,
// also when it was taken in the meantime; nothing is ever replaced.
// A link of another user on the way to dst's folder: err 0, and the text
// names it.
std::expected<void, CopyError> copy_to_new(const std::string& src, const std::string& dst);
// The same into a folder opened by open_folder, under `name`.
std::expected<void, CopyError> copy_to_new(const std::string& src, const platform::Folder& folder,
                                           const std::string& name);

// The folder `dir` held open for copies into it, made first with `create`
// where missing; a link of another user on the way is not followed (the
// text names it).
std::expected<platform::Folder, std::string> open_folder(const std::string& dir, bool create);
// Copies over dst, creating it when missing; the old dst stays whole until
// the new one replaces it. A dst that is a symbolic link stays one: the file
// it names is replaced, beside itself. Where the folder takes no new file but
// the file is this user's and may be written, it is written in place (not in
// one step); another user's file is left as it is. A link of another user on
// the way is not followed.
// When dst is src itself nothing is written.
std::expected<void, CopyError> copy_replacing(const std::string& src, const std::string& dst);

}  // namespace sealdesk::files
