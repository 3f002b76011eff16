#include "updater/install.hpp"

#include "updater/unpack.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace fs = std::filesystem;

namespace sealdesk::updater {
namespace {

std::string os_error(int err) { return std::strerror(err); }

std::expected<fs::path, std::string> make_temp_dir(const fs::path& parent, const std::string& prefix) {
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) return std::unexpected(fmt::format("cannot create a folder in {}: {}", parent.string(), os_error(errno)));
    return fs::path(templ);
}

void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Removes a folder tree when dropped, unless released.
struct TreeGuard {
    fs::path dir;
    ~TreeGuard() {
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

std::expected<InstallLayout, std::string> locate_install(const fs::path& exe) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(exe, ec);
    if (ec) real = exe;
    if (real.string().starts_with("/usr/"))
        return std::unexpected(std::string(
            "This copy of Corvane Sealdesk Offline was installed by the system's package manager. "
            "Please update it through the package manager (for example with apt)."));
    fs::path dir = real.parent_path();
    fs::path root = dir.parent_path().parent_path();
    if (dir.parent_path().filename() != "versions" || !fs::is_symlink(root / "current", ec))
        return std::unexpected(fmt::format(
            "This copy of Corvane Sealdesk Offline cannot update itself: it is not installed from the release "
            "archive (program at {})",
            real.string()));
    if (::access(root.c_str(), W_OK) != 0 || ::access((root / "versions").c_str(), W_OK) != 0)
        return std::unexpected(fmt::format("Cannot update: the install folder {} is not writable", root.string()));
    return InstallLayout{root, dir};
}

std::expected<Staging, std::string> Staging::create(const InstallLayout& layout) {
    auto dir = make_temp_dir(layout.root, ".staging-");
    if (!dir) return std::unexpected(dir.error());
    return Staging(*dir);
}

Staging::~Staging() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::expected<fs::path, std::string> install_version(const InstallLayout& layout, const fs::path& archive,
                                                      const std::string& version,
                                                      const std::function<void()>& before_switch) {
    const fs::path versions = layout.root / "versions";
    const fs::path target = versions / version;
    std::error_code same_ec;
    if (fs::equivalent(target, layout.running_dir, same_ec))
        return std::unexpected(fmt::format("version {} is the one running", version));

    auto partial = make_temp_dir(versions, ".partial-" + version + "-");
    if (!partial) return std::unexpected(partial.error());
    TreeGuard partial_guard{*partial};
    ::chmod(partial->c_str(), 0755);

    UnpackRules rules{std::string(kProgramName) + "-" + version, {"install.sh", "share"}};
    if (auto unpacked = unpack_archive(archive, *partial, rules); !unpacked) return std::unexpected(unpacked.error());
    struct stat st{};
    const fs::path program = *partial / kProgramName;
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return std::unexpected(fmt::format("the release archive holds no {} program", kProgramName));

    if (before_switch) before_switch();

    // A folder of this version left from an earlier install is set aside first.
    std::error_code ec;
    std::optional<TreeGuard> aside_guard;
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto aside = make_temp_dir(versions, ".old-" + version + "-");
        if (!aside) return std::unexpected(aside.error());
        aside_guard.emplace(TreeGuard{*aside});
        if (::rename(target.c_str(), (*aside / "v").c_str()) != 0)
            return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), os_error(errno)));
    }
    if (::rename(partial->c_str(), target.c_str()) != 0)
        return std::unexpected(fmt::format("cannot move the new version into place: {}", os_error(errno)));
    partial_guard.dir.clear();
    TreeGuard target_guard{target};  // until `current` points at it

    // A new link beside the old one, then renamed over it: `current` always
    // names a whole version.
    const fs::path link = layout.root / fmt::format(".current-{}", ::getpid());
    ::unlink(link.c_str());
    const std::string rel = (fs::path("versions") / version).string();
    if (::symlink(rel.c_str(), link.c_str()) != 0)
        return std::unexpected(fmt::format("cannot switch to the new version: {}", os_error(errno)));
    if (::rename(link.c_str(), (layout.root / "current").c_str()) != 0) {
        int err = errno;
        ::unlink(link.c_str());
        return std::unexpected(fmt::format("cannot switch to the new version: {}", os_error(err)));
    }
    target_guard.dir.clear();
    sync_dir(layout.root);
    return layout.root / "current" / kProgramName;
}

}  // namespace sealdesk::updater
