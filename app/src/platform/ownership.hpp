#pragma once
// Whether a file that we are about to run or load can be trusted, as ssh
// judges its own files: it belongs to this user or to root, and nobody else
// can write to it.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace sealdesk::platform {

// The login name of `uid`, or "uid {n}" where it has none.
std::string user_name(uid_t uid);

// Follows links: the file or folder behind `p` is judged. The error says why
// it cannot be trusted ("owned by uid 1001", "writable by others", ...).
std::expected<void, std::string> owned_safely(const std::filesystem::path& p);

// The first entry of a tree that cannot be trusted, and why.
struct UntrustedEntry {
    std::filesystem::path path;  // as reached from the tree's root (through links, not behind them)
    std::string why;
};

// Judges `root` and everything under it as owned_safely does: every file and
// folder, and what each link leads to (a linked folder is walked too, once).
// A link that leads nowhere passes only when its target's folder does:
// whoever can create the target decides what is loaded. The number of entries judged, when all pass.
std::expected<std::size_t, UntrustedEntry> tree_owned_safely(const std::filesystem::path& root);

}  // namespace sealdesk::platform
