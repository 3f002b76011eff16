#pragma once
// Unpacks a release archive (tar.gz) into an empty folder. Every entry must lie
// below the archive's one top folder; its content lands directly in `dest`.
// Absolute paths, ".." and links that leave the folder are refused, as are
// devices, FIFOs and sockets: the whole archive fails on the first such entry.
// Symbolic links are checked twice: by their text as they come, and once all
// is unpacked by resolving each one inside `dest`, so links through other
// links cannot lead out either.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::updater {

struct UnpackRules {
    std::string top_folder;              // e.g. "sealdesk-offline-0.2.5"
    std::vector<std::string> left_out;   // first-level names below it not unpacked
};

std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest, const UnpackRules& rules);
// The same on an archive held in memory.
std::expected<void, std::string> unpack_archive_bytes(std::string_view archive, const std::filesystem::path& dest,
                                                      const UnpackRules& rules);

// The room the archive's entries take once unpacked, as their headers declare
// it: each entry's size rounded up to whole 4 KiB blocks, plus a block for the
// entry itself.
std::expected<std::uint64_t, std::string> unpacked_size(const std::filesystem::path& archive);

// The text for a failed write: "not enough disk space" when that is the cause.
std::string write_error_text(int err, std::string_view what);

}  // namespace sealdesk::updater
