#pragma once
// The per-user install that the updater works on:
//
//   <root>/versions/<X.Y.Z>/sealdesk-offline   one folder per version
//   <root>/current -> versions/<X.Y.Z>         switched atomically
//
// (root: ~/.local/opt/corvane-sealdesk for an install from the release
// archive). A copy installed by the system's package manager lives under /usr
// and is updated by the package manager, never by the application.
#include <expected>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>

namespace sealdesk::updater {

inline constexpr std::string_view kProgramName = "sealdesk-offline";

struct InstallLayout {
    std::filesystem::path root;         // without symbolic links
    std::filesystem::path running_dir;  // versions/<X.Y.Z> of the running program
};

// Where the program at `exe` is installed, or why it cannot update itself.
std::expected<InstallLayout, std::string> locate_install(const std::filesystem::path& exe);

// A private folder under the install root for one download; removed with the owner.
class Staging {
public:
    static std::expected<Staging, std::string> create(const InstallLayout& layout);
    Staging(Staging&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
    Staging& operator=(Staging&&) = delete;
    ~Staging();
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path archive() const { return dir_ / "release.tar.gz"; }

private:
    explicit Staging(std::filesystem::path d) : dir_(std::move(d)) {}
    std::filesystem::path dir_;
};

// Unpacks the (already verified) archive of `version` into a new folder beside
// the running one, runs `before_switch`, then points `current` at it. On any
// failure the running version and `current` stay as they were, and nothing of
// the new folder is left. Returns the program of the new version.
std::expected<std::filesystem::path, std::string> install_version(const InstallLayout& layout,
                                                                   const std::filesystem::path& archive,
                                                                   const std::string& version,
                                                                   const std::function<void()>& before_switch);

}  // namespace sealdesk::updater
