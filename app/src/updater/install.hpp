#pragma once
// The per-user install that the updater works on:
//
//   <root>/versions/<X.Y.Z>/sealdesk-offline   one folder per version
//   <root>/current -> versions/<X.Y.Z>         switched atomically
//
// (root: ~/.local/opt/corvane-sealdesk for an install from the release
// archive). A copy installed by the system's package manager lives under /usr
// and is updated by the package manager, never by the application.
#include <cstdint>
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

// Removes what failed or killed updates left in the install (staging
// folders, half-unpacked versions, links half made), unless the process that
// made them still runs.
void remove_leftovers(const InstallLayout& layout);

// Room kept free beyond the unpacked size of a new version.
inline constexpr std::uint64_t kSpaceMargin = 16u << 20;

// Unpacks the (already verified) archive of `version` into a new folder beside
// the running one, once the file system has room for it, runs `before_switch`
// just before `current` is pointed at it, then keeps the running version (one
// step back) and removes older ones. On any failure the running version and
// `current` stay as they were, and nothing of the new folder is left. Returns
// the program of the new version.
std::expected<std::filesystem::path, std::string> install_version(const InstallLayout& layout,
                                                                   const std::filesystem::path& archive,
                                                                   const std::string& version,
                                                                   const std::function<void()>& before_switch);

// Points `current` back at the version that was running and removes `version`
// (a new version that did not start).
std::expected<void, std::string> roll_back(const InstallLayout& layout, const std::string& version);

// Copies the desktop entries and icons of the version folder `from` into the
// user's data folder `data_home` (~/.local/share), the entries starting
// `launcher`. A version without a share/ folder leaves them as they are.
std::expected<void, std::string> refresh_share(const std::filesystem::path& from, const std::filesystem::path& data_home,
                                               const std::filesystem::path& launcher);

}  // namespace sealdesk::updater
