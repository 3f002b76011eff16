#pragma once
// Unpacks a release archive (tar.gz) into an empty folder. Every entry must lie
// below the archive's one top folder; its content lands directly in `dest`.
// Absolute paths, ".." and links that leave the folder are refused, as are
// devices, FIFOs and sockets: the whole archive fails on the first such entry.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sealdesk::updater {

struct UnpackRules {
    std::string top_folder;              // e.g. "sealdesk-offline-0.2.5"
    std::vector<std::string> left_out;   // first-level names below it not unpacked
};

std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest, const UnpackRules& rules);

}  // namespace sealdesk::updater
