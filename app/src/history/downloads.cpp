// save_to_downloads: a copy of a file into the download folder, under the
// name a download of it would get. The page uses it where the user's chosen
// place refused the file, and tells the user the path it really got.
#include "history/download_names.hpp"
#include "history/file_io.hpp"
#include "history/history.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace sealdesk::history {

SaveFileResponse save_to_downloads(std::string source_path, std::string filename) {
    if (files::has_nul(source_path)) return {false, fmt::format("Failed to copy file: {}", files::kNulInPath), {}};
    if (!files::exists(source_path)) return {false, fmt::format("Source file not found: {}", source_path), {}};
    const auto dir = download_folder();
    // Held open from here on, as every write into a folder is: a link of
    // another user on the way is not followed.
    auto folder = files::open_folder(dir.string(), true);
    if (!folder) return {false, fmt::format("Failed to copy file into {}: {}", dir.string(), folder.error()), {}};
    const std::string name = plain_download_name(filename);
    // Created exclusively: a file that appears meanwhile is never replaced.
    for (int n = 0; n < 10000; ++n) {
        const std::string taken = numbered_download_name(name, n);
        auto copied = files::copy_to_new(source_path, *folder, taken);
        if (!copied && copied.error().err == EEXIST) continue;
        if (!copied)
            return {false, fmt::format("Failed to copy file to {}: {}", (dir / taken).string(), copied.error().text), {}};
        const std::string target = (dir / taken).string();
        log::info(log::kHistory, "File saved to: {}", target);
        return {true, "File saved", target};
    }
    return {false, "Too many existing files with similar names", {}};
}

}  // namespace sealdesk::history
