#pragma once
// The application updater: asks the update server whether a strictly newer
// version exists, downloads its archive with progress into a private staging
// folder, verifies the archive's minisign signature against the built-in
// public key before anything is unpacked, and installs it beside the running
// version (install.hpp).
#include "connectivity/https.hpp"
#include "updater/install.hpp"
#include "updater/release.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace sealdesk::updater {

// What a download may take: the release data's size when it gives one, else
// `max_bytes`; a body slower than `stall_bytes` per `stall_seconds` ends.
struct DownloadLimits {
    std::uint64_t max_bytes = 512u << 20;
    long stall_bytes = 1024;
    long stall_seconds = 60;
};

struct UpdaterSettings {
    https::UpdateServer server;  // the endpoint and the authority to trust
    std::string public_key;      // minisign public key, base64 line
    std::string current_version;
    DownloadLimits limits;
};

// The built-in settings: the update server in force, our public key, the
// application's version.
UpdaterSettings default_settings();

struct Update {
    std::string version;
    std::string current_version;
    Offer offer;
};

// A strictly newer version, nothing (no update, or one that is not newer), or
// why the check failed.
std::expected<std::optional<Update>, std::string> check(const UpdaterSettings& settings);

// The check for the program at `exe`: a copy that cannot update itself (a
// system package, a build tree) asks nothing and is offered nothing; `why`
// then receives the reason.
std::expected<std::optional<Update>, std::string> check_for(const UpdaterSettings& settings,
                                                            const std::filesystem::path& exe, std::string& why);

struct ProgressEvent {
    enum class Kind { started, progress, finished };
    Kind kind;
    std::uint64_t content_length = 0;  // started: the announced size, 0 when unknown
    std::uint64_t chunk_length = 0;    // progress
};
using ProgressFn = std::function<void(const ProgressEvent&)>;

// Downloads the update's archive into `staging`: Started, a Progress per
// chunk, and Finished once the whole archive is there.
std::expected<void, std::string> download(const UpdaterSettings& settings, const Update& update,
                                          const Staging& staging, const ProgressFn& progress);

// Verifies the downloaded archive, then installs it. Returns the new program.
std::expected<std::filesystem::path, std::string> install(const UpdaterSettings& settings, const Update& update,
                                                          const InstallLayout& layout, const Staging& staging,
                                                          const std::function<void()>& before_switch);

}  // namespace sealdesk::updater
