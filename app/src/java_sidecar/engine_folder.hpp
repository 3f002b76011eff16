#pragma once
// Which folder holds a whole, trusted engine: the runtime and archive to launch.
#include "java_sidecar/java_sidecar.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace sealdesk::java_sidecar {

// The runtime and the archive of one whole candidate folder.
struct EngineFolder {
    std::filesystem::path java, jar;
    size_t entries_checked = 0;
};

// Why no engine can be launched: `why` for the start's error, `text` what
// calls answer when not the usual "could not start" with `why`.
struct NoEngineFolder {
    std::string why;
    std::string text = {};
};

// The first candidate folder of `app` that holds a whole engine only this
// user or root can change; each one looked at is logged.
std::expected<EngineFolder, NoEngineFolder> find_engine_folder(const AppHandle& app);

}  // namespace sealdesk::java_sidecar
