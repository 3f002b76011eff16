#include "settings/settings.hpp"

#include "auth/unicode_text.hpp"
#include "history/file_io.hpp"
#include "platform/dialogs.hpp"
#include "platform/folders.hpp"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <optional>

namespace sealdesk::settings {
namespace {

// The dialog's output: the chosen path, or empty when the user cancelled.
std::string chosen_path(const std::string& output) {
    return std::string(text::trim_white_space(text::from_utf8_lossy(output)));
}

// The extension of a file name, lower case, without the dot; empty for none.
std::string extension_of(std::string_view name) {
    const size_t slash = name.rfind('/');
    name = name.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The save dialog's default extension: a name typed without one gets the
// offered file's ("zip" for an archive, else "pdf"). True when it was added.
bool add_default_extension(std::string& path, std::string_view ext) {
    const size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!extension_of(name).empty()) return false;
    if (!(name.ends_with('.') && name.size() > 1)) path += '.';
    path += ext;
    return true;
}

// Where a dialog opens: the user's documents folder, else home.
std::string documents_folder() {
    if (auto docs = platform::documents_dir()) return docs->string();
    if (auto home = platform::home_dir()) return home->string();
    return {};
}

// A folder chooser opens in the folder the page has set, while it exists.
std::string folder_dialog_start(const std::optional<std::string>& start_folder) {
    std::error_code ec;
    if (start_folder && !start_folder->empty() && std::filesystem::is_directory(*start_folder, ec))
        return *start_folder;
    return documents_folder();
}

// Each page that asks for a folder names what the folder is for.
std::string_view folder_dialog_title(const std::optional<std::string>& purpose) {
    if (purpose == "pdf-folder") return "Select a folder of PDFs";
    return "Select default folder for signed PDFs";
}

// A refused copy names the path it was refused for, then why: the system's
// reason alone ("No such file or directory") does not say which folder is
// missing. That is the path chosen, or the source when the source is at fault
// (gone, a folder, a FIFO). A reason that names the path already keeps its
// own words.
std::string refused_text(const std::string& source, const std::string& dest, const files::CopyError& e) {
    const std::string& path = e.at_source || !files::exists(source) ? source : dest;
    if (e.text.find(path) != std::string::npos) return fmt::format("Could not save file: {}", e.text);
    return fmt::format("Could not save file: {}: {}", path, e.text);
}

}  // namespace

PickFolderResponse pick_folder(std::optional<std::string> purpose, std::optional<std::string> start_folder) {
    auto out = platform::choose_folder(folder_dialog_title(purpose), folder_dialog_start(start_folder));
    if (!out) return {false, fmt::format("Failed to open folder dialog: {}", out.error()), std::nullopt};
    std::string path = chosen_path(*out);
    if (path.empty()) return {false, "Cancelled", std::nullopt};
    return {true, "", std::move(path)};
}

SaveDialogResponse save_file_with_dialog(std::string source_path, std::string suggested_name) {
    // The offered name loses its quotation marks, as users of this dialog know it.
    std::string offered;
    for (char c : suggested_name)
        if (c != '\'' && c != '"') offered += c;

    auto out = platform::choose_save_path("Save signed PDF", offered, documents_folder());
    if (!out) return {false, fmt::format("Failed to open save dialog: {}", out.error()), std::nullopt, false};
    // The path's own bytes: a name that is not UTF-8 is written as chosen.
    std::string dest(text::trim_white_space(*out));
    if (dest.empty()) return {false, "Cancelled", std::nullopt, true};

    if (add_default_extension(dest, extension_of(offered) == "zip" ? "zip" : "pdf")) {
        // The dialog asked about replacing the name as typed, not this one:
        // a file already there under the completed name is never replaced.
        if (auto r = files::copy_to_new(source_path, dest); !r)
            return {false, refused_text(source_path, dest, r.error()), std::nullopt, false};
        return {true, "", std::move(dest), false};
    }
    // The dialog has already asked before replacing an existing file.
    if (auto r = files::copy_replacing(source_path, dest); !r)
        return {false, refused_text(source_path, dest, r.error()), std::nullopt, false};
    return {true, "", std::move(dest), false};
}

}  // namespace sealdesk::settings
