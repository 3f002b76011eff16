#pragma once
// Writing signed files: the signed-output folder, and files that take a free name only when whole.
#include "platform/partial_file.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sealdesk::sign {

// <Documents>/CorvaneSealdesk/Signed (else under HOME, else "."), created
// when missing where no link of another user lies on the way; a failure to
// create it shows up in the following write.
std::filesystem::path signed_output_dir();
// The same folder, not created.
std::filesystem::path signed_output_path();

// Gives the whole file `file` the name `name` in its folder (`dir`, as named
// in the path answered), or "-1", "-2", ... before its extension when that is
// taken; never replaces a file. The error is the OS error text, and then the
// file keeps no name.
std::expected<std::filesystem::path, std::string> publish_numbered(platform::PartialFile& file,
                                                                   const std::filesystem::path& dir,
                                                                   std::string_view name);

// Writes all of `bytes`; the OS error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Writes `bytes` to a file of its own in `dir`, syncs it, then gives it the
// name `name`, or "-1", "-2", ... before its extension when that is taken:
// nothing incomplete ever lies under a real name, and no file is replaced.
// On failure nothing is left behind and the OS error text is returned. A
// link of another user on the way to `dir` is not followed, and the text
// names it.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir,
                                                                 std::string_view name, std::string_view bytes);

// "{title}_{stamp}_signed.pdf" in the signed-output folder. A failure is
// logged (warn) and returned as "Failed to write signed file: {}".
std::expected<std::filesystem::path, std::string> save_signed_pdf(std::string_view bytes, std::string_view title);

}  // namespace sealdesk::sign
