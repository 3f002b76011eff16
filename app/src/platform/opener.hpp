#pragma once
// Hands files, folders and URLs to the desktop's default handler (xdg-open,
// looked up on PATH so tests can put a stand-in first), started from an
// argument vector and reaped in the background.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sealdesk::platform {

// Opens a file in its default application; returns once the opener has
// started. Fails only when it cannot be started.
std::expected<void, std::string> open_with_default_app(std::string_view path);
// The caller decides which URLs are acceptable; a text that could read as an
// option of xdg-open is refused here.
std::expected<void, std::string> open_url(std::string_view url);
// Shows the folder that holds the item.
std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& item);

}  // namespace sealdesk::platform
