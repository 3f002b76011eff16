#pragma once
// What signed files and batch archives are called, and paths as the text of replies and rows.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace sealdesk::sign {

// Letters and digits (Unicode), "_" and "-" kept; every other character
// becomes one "_". Nothing is trimmed.
std::string sanitize_file_title(std::string_view title);
// As above, spaces kept too, then trimmed; for batch archive names.
std::string sanitize_batch_title(std::string_view title);

// Longest file name (bytes) that the file systems we write to accept, and the
// room kept in it for the "-{n}" that a taken name gets (up to "-99999").
inline constexpr size_t kNameMax = 255;
inline constexpr size_t kCollisionRoom = 6;

// `title` cut at a character boundary so that it and `rest` more bytes, with
// the collision room, fit in one file name.
std::string fit_title(std::string title, size_t rest);

// "{title}_{stamp}_signed.pdf" with the cleaned title, shortened to fit.
std::string signed_file_name(std::string_view title, std::string_view stamp);
// "{title}_{stamp}.zip" with the batch rule's title, shortened to fit.
std::string batch_archive_name(std::string_view title, std::string_view stamp);

// UTC "%Y%m%d_%H%M%S".
std::string file_timestamp(std::chrono::system_clock::time_point t);
inline std::string file_timestamp() { return file_timestamp(std::chrono::system_clock::now()); }

// A path as text for replies and rows; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace sealdesk::sign
