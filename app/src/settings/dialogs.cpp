#include "settings/settings.hpp"

#include "auth/unicode_text.hpp"
#include "history/file_io.hpp"
#include "platform/dialogs.hpp"

#include <fmt/format.h>

namespace sealdesk::settings {
namespace {

// The dialog's output: the chosen path, or empty when the user cancelled.
std::string chosen_path(const std::string& output) {
    return std::string(text::trim_white_space(text::from_utf8_lossy(output)));
}

}  // namespace

PickFolderResponse pick_folder() {
    auto out = platform::choose_folder("Select default folder for signed PDFs");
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

    auto out = platform::choose_save_path("Save signed PDF", offered);
    if (!out) return {false, fmt::format("Failed to open save dialog: {}", out.error()), std::nullopt, false};
    std::string dest = chosen_path(*out);
    if (dest.empty()) return {false, "Cancelled", std::nullopt, true};

    // The dialog has already asked before replacing an existing file.
    if (auto r = files::copy_replacing(source_path, dest); !r)
        return {false, fmt::format("Could not save file: {}", r.error()), std::nullopt, false};
    return {true, "", std::move(dest), false};
}

}  // namespace sealdesk::settings
