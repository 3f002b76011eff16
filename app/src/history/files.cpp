#include "history/history.hpp"

#include "history/file_io.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/zip_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace sealdesk::history {
namespace {

// Characters that a saved file name may not hold, each becoming "_".
std::string clean_file_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    return out;
}

// Joins as the platform does: a separator unless the folder already ends with one.
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// "contract.pdf" gives "contract" and ".pdf"; ".profile" has no extension; "a." gives "a" and ".".
std::pair<std::string, std::string> stem_and_extension(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return {"file", ""};
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

ReadFileResponse read_file_as_base64(std::string file_path) {
    log::info(log::kHistory, "Reading file for download: {}", file_path);
    if (files::has_nul(file_path)) return {false, fmt::format("Failed to read file: {}", files::kNulInPath), {}, {}};
    if (!files::exists(file_path)) return {false, "File not found on disk", {}, {}};
    auto bytes = files::read_all(file_path);
    if (!bytes) return {false, fmt::format("Failed to read file: {}", bytes.error()), {}, {}};
    return {true, "", base64_encode(*bytes), zip::base_name(file_path, "signed.pdf")};
}

FolderFilesResponse list_folder_files(std::string folder_path) {
    log::info(log::kHistory, "Listing folder: {}", folder_path);
    if (files::has_nul(folder_path)) return {false, fmt::format("Failed to read folder: {}", files::kNulInPath), {}};
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder_path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind)) paths.push_back(it->path().string());
    }
    if (ec) return {false, fmt::format("Failed to read folder: {}", files::error_text(ec.value())), {}};
    std::sort(paths.begin(), paths.end());
    return {true, "", std::move(paths)};
}

SaveFileResponse save_file_to_folder(std::string source_path, std::string folder_path, std::string filename) {
    log::info(log::kHistory, "Saving file to folder: source={}, folder={}, filename={}", source_path, folder_path,
              filename);
    // A NUL would cut a path short; refuse before anything is created.
    if (files::has_nul(source_path) || files::has_nul(folder_path) || files::has_nul(filename))
        return {false, fmt::format("Failed to copy file: {}", files::kNulInPath), {}};
    if (!files::exists(source_path)) return {false, fmt::format("Source file not found: {}", source_path), {}};
    // The folder is held open from here on: every copy lands in the folder
    // checked, reached through links of this user's or root's only.
    const bool missing = !files::exists(folder_path);
    auto folder = files::open_folder(folder_path, missing);
    if (!folder && missing)
        return {false, fmt::format("Target folder doesn't exist and couldn't be created: {}", folder.error()), {}};
    if (!folder) return {false, fmt::format("Failed to copy file: {}", folder.error()), {}};

    const std::string name = clean_file_name(filename);
    const auto [stem, ext] = stem_and_extension(name);
    // The first name is the cleaned one, then "stem (n).ext" for n = 1..999. The
    // target is created exclusively, so a file that appears meanwhile is never
    // overwritten: the search just goes on.
    for (int n = 0; n <= 999; ++n) {
        const std::string taken = n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext);
        auto copied = files::copy_to_new(source_path, *folder, taken);
        if (!copied && copied.error().err == EEXIST) continue;
        if (!copied) return {false, fmt::format("Failed to copy file: {}", copied.error().text), {}};
        const std::string target = join(folder_path, taken);
        log::info(log::kHistory, "File saved to: {}", target);
        return {true, "File saved", target};
    }
    return {false, "Too many existing files with similar names", {}};
}

}  // namespace sealdesk::history
