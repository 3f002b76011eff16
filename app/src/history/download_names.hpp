#pragma once
// Where a download that a page starts lands: a plain file name in the
// download folder, never one that is already taken.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sealdesk::history {

// The name a page suggests, reduced to a plain file name: no folders, no
// control characters, never "." or "..", short enough for a numbered copy to
// fit the file system's limit. "download" when nothing is left.
std::string plain_download_name(std::string_view suggested);

// The user's download folder, read again at each call (the user may move it):
// the XDG one, else ~/Downloads.
std::filesystem::path download_folder();

// `name` itself for n = 0, else "stem (n).ext".
std::string numbered_download_name(const std::string& name, int n);

// Creates `name` in `dir` exclusively, or "stem (n).ext" with the first free
// n, and returns the path of the new empty file. The caller owns the file.
std::expected<std::filesystem::path, std::string> reserve_download(const std::filesystem::path& dir,
                                                                   const std::string& name);

}  // namespace sealdesk::history
