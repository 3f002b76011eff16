#pragma once
// Whether a file that we are about to run or load can be trusted, as ssh
// judges its own files: it belongs to this user or to root, and nobody else
// can write to it.
#include <expected>
#include <filesystem>
#include <string>

namespace sealdesk::platform {

// Follows links: the file or folder behind `p` is judged. The error says why
// it cannot be trusted ("owned by uid 1001", "writable by others", ...).
std::expected<void, std::string> owned_safely(const std::filesystem::path& p);

}  // namespace sealdesk::platform
