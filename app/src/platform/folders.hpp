#pragma once
// Where the application keeps and writes things on this operating system.
#include <filesystem>
#include <optional>

namespace sealdesk::platform {

// $XDG_DATA_HOME, else ~/.local/share; nullopt when neither can be found.
std::optional<std::filesystem::path> user_data_dir();
// The XDG documents folder, read from user-dirs.dirs at every call (the user
// may move it while we run); nullopt when it is not configured or not found.
std::optional<std::filesystem::path> documents_dir();
// The XDG download folder, read the same way.
std::optional<std::filesystem::path> downloads_dir();
// $HOME, else the passwd entry.
std::optional<std::filesystem::path> home_dir();
// Folder of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> executable_dir();
// The running executable itself.
std::optional<std::filesystem::path> executable_path();

}  // namespace sealdesk::platform
