/*
 * Updates a per-user install that keeps one folder per version under versions/ and a `current`
 * symbolic link naming the active one. locate_install derives the root from the running program's
 * real path and refuses package-manager copies and copies not laid out that way. Temporary folders
 * and links carry the process id in their names, so remove_leftovers can tell abandoned ones from
 * those of a live process. install_version checks free space, unpacks into a temporary folder,
 * renames it into place, calls before_switch, then swaps `current` by renaming a new link over it.
 * TreeGuard objects undo each step until it is committed, and roll_back points `current` back.
 */
#include "updater/install.hpp"

#include "platform/process.hpp"
#include "updater/unpack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace sealdesk::updater {
namespace {

std::string os_error(int err) { return std::strerror(err); }

std::expected<fs::path, std::string> make_temp_dir(const fs::path& parent, const std::string& prefix) {
    // mkdtemp fills the trailing XXXXXX in place, so the buffer must be writable. The folder keeps
    // the prefix, for example ".staging-4242-" followed by six random characters.
    std::string templ = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) return std::unexpected(fmt::format("cannot create a folder in {}: {}", parent.string(), os_error(errno)));
    return fs::path(templ);
}

void sync_dir(const fs::path& dir) {
    // fsync on the directory makes new and renamed entries in it durable. Any failure is ignored,
    // so this is best effort.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Temporary names carry the process that made them: "<kind><pid>-...".
constexpr std::string_view kTempKinds[] = {".staging-", ".partial-", ".old-", ".current-"};

// For pid 4242 and kind ".old-" this gives ".old-4242-", which made_by_running_process later reads
// back.
std::string temp_prefix(std::string_view kind) { return fmt::format("{}{}-", kind, ::getpid()); }

bool made_by_running_process(std::string_view rest) {
    pid_t pid = 0;
    // rest is the name after the kind, for example "4242-0.2.5-Ab12Cd" or "4242". The number must
    // be positive and end the text or be followed by '-'. Anything else counts as not made by a
    // running process, and the entry is removed.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || (end != rest.data() + rest.size() && *end != '-')) return false;
    return platform::process_running(pid);
}

// Points `current` at versions/<name>: a new link beside the old one, renamed
// over it, so `current` always names a whole version.
std::expected<void, std::string> switch_current(const fs::path& root, const std::string& name) {
    // The pid in the name keeps remove_leftovers from deleting the link while this process runs.
    // The unlink clears one left over under the same name.
    const fs::path link = root / fmt::format(".current-{}", ::getpid());
    ::unlink(link.c_str());
    const std::string rel = (fs::path("versions") / name).string();
    if (::symlink(rel.c_str(), link.c_str()) != 0) return std::unexpected(os_error(errno));
    // rename replaces the existing `current` in one step, so it names the old version or the new
    // one, never nothing.
    if (::rename(link.c_str(), (root / "current").c_str()) != 0) {
        int err = errno;
        ::unlink(link.c_str());
        return std::unexpected(os_error(err));
    }
    sync_dir(root);
    return {};
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // equivalent compares the file identity, so two spellings of one folder match. Any error, such
    // as a missing path, gives false.
    return fs::equivalent(a, b, ec);
}

std::expected<void, std::string> write_atomically(const fs::path& file, const std::string& text) {
    // For "x.desktop" and pid 4242 the temporary is ".x.desktop.4242" in the same folder, so the
    // rename stays on one file system and replaces the file whole.
    const fs::path tmp = file.parent_path() / fmt::format(".{}.{}", file.filename().string(), ::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the check lets a failed buffered write show in the stream state.
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return std::unexpected(fmt::format("cannot write {}", file.string()));
        }
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(fmt::format("cannot write {}: {}", file.string(), os_error(err)));
    }
    return {};
}

// Removes a folder tree when dropped, unless released.
struct TreeGuard {
    fs::path dir;
    // Clearing dir releases the guard. Removal errors are ignored.
    ~TreeGuard() {
        if (dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

std::expected<InstallLayout, std::string> locate_install(const fs::path& exe) {
    std::error_code ec;
    // Resolving links turns a program reached through `current` into its real versions/<X.Y.Z>
    // path. On error the path is used as given.
    fs::path real = fs::weakly_canonical(exe, ec);
    if (ec) real = exe;
    if (real.string().starts_with("/usr/"))
        return std::unexpected(std::string(
            "This copy of Corvane Sealdesk Offline was installed by the system's package manager. "
            "Please update it through the package manager (for example with apt)."));
    fs::path dir = real.parent_path();
    // For /home/u/.local/opt/app/versions/0.2.5/sealdesk-offline, dir is …/versions/0.2.5 and root
    // is /home/u/.local/opt/app.
    fs::path root = dir.parent_path().parent_path();
    if (dir.parent_path().filename() != "versions" || !fs::is_symlink(root / "current", ec))
        return std::unexpected(fmt::format(
            "This copy of Corvane Sealdesk Offline cannot update itself: it is not installed from the release "
            "archive (program at {})",
            real.string()));
    // Both folders must be writable: root holds `current` and the staging folders, and versions
    // holds new versions and temporaries.
    if (::access(root.c_str(), W_OK) != 0 || ::access((root / "versions").c_str(), W_OK) != 0)
        return std::unexpected(fmt::format("Cannot update: the install folder {} is not writable", root.string()));
    return InstallLayout{root, dir};
}

std::expected<Staging, std::string> Staging::create(const InstallLayout& layout) {
    auto dir = make_temp_dir(layout.root, temp_prefix(".staging-"));
    if (!dir) return std::unexpected(dir.error());
    return Staging(*dir);
}

// A moved-from Staging has an empty dir_, so only the last owner removes the folder.
Staging::~Staging() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void remove_leftovers(const InstallLayout& layout) {
    // Only the top level of each folder is scanned.
    for (const fs::path& dir : {layout.root, layout.root / "versions"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            for (std::string_view kind : kTempKinds) {
                if (!name.starts_with(kind)) continue;
                // For ".partial-4242-0.2.5-Ab12Cd" the check gets "4242-0.2.5-Ab12Cd".
                if (!made_by_running_process(std::string_view(name).substr(kind.size()))) {
                    std::error_code rm_ec;
                    fs::remove_all(e.path(), rm_ec);
                }
                // Only the first matching kind counts. Names matching none, such as version
                // folders and `current`, are kept.
                break;
            }
        }
    }
}

std::expected<fs::path, std::string> install_version(const InstallLayout& layout, const fs::path& archive,
                                                      const std::string& version,
                                                      const std::function<void()>& before_switch) {
    const fs::path versions = layout.root / "versions";
    const fs::path target = versions / version;
    if (same_folder(target, layout.running_dir)) return std::unexpected(fmt::format("version {} is the one running", version));

    // Refused before anything is written: a disk that fills half-way leaves
    // nothing worse behind, but takes longer to say so.
    auto needed = unpacked_size(archive);
    if (!needed) return std::unexpected(needed.error());
    struct statvfs fs_info{};
    if (::statvfs(versions.c_str(), &fs_info) != 0)
        return std::unexpected(fmt::format("cannot read the free space in {}: {}", versions.string(), os_error(errno)));
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    // The shown MB figure rounds up. Needing 46 MiB plus one byte (48234497 bytes, margin
    // included) reports 47.
    if (*needed + kSpaceMargin > free_bytes)
        return std::unexpected(fmt::format("not enough disk space to install the update: it needs {} MB in {}, {} MB are free",
                                           (*needed + kSpaceMargin + (1u << 20) - 1) >> 20, versions.string(),
                                           free_bytes >> 20));

    auto partial = make_temp_dir(versions, temp_prefix(".partial-") + version + "-");
    if (!partial) return std::unexpected(partial.error());
    // The guard removes the half-unpacked tree on any early return. mkdtemp creates the folder
    // with mode 0700, so it is widened to 0755, which the version folder keeps after the rename.
    TreeGuard partial_guard{*partial};
    ::chmod(partial->c_str(), 0755);

    UnpackRules rules{std::string(kProgramName) + "-" + version, {"install.sh"}};
    if (auto unpacked = unpack_archive(archive, *partial, rules); !unpacked) return std::unexpected(unpacked.error());
    struct stat st{};
    const fs::path program = *partial / kProgramName;
    // lstat refuses a symbolic link in place of the program. The program must be a regular file
    // its owner can execute.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return std::unexpected(fmt::format("the release archive holds no {} program", kProgramName));
    sync_dir(*partial);

    // A folder of this version left from an earlier install is set aside first.
    std::error_code ec;
    std::optional<TreeGuard> aside_guard;
    fs::path aside_dir;
    // symlink_status counts a dangling link at target as present too.
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto aside = make_temp_dir(versions, temp_prefix(".old-") + version + "-");
        if (!aside) return std::unexpected(aside.error());
        aside_dir = *aside;
        aside_guard.emplace(TreeGuard{*aside});
        // The old folder goes inside the aside folder as "v". aside_guard removes it whenever this
        // function returns, on success as well.
        if (::rename(target.c_str(), (*aside / "v").c_str()) != 0)
            return std::unexpected(fmt::format("cannot replace {}: {}", target.string(), os_error(errno)));
    }
    if (::rename(partial->c_str(), target.c_str()) != 0) {
        int err = errno;
        // If the move fails, the old folder is renamed back, and partial_guard still removes the
        // new tree.
        if (!aside_dir.empty()) ::rename((aside_dir / "v").c_str(), target.c_str());
        return std::unexpected(fmt::format("cannot move the new version into place: {}", os_error(err)));
    }
    // The unpacked tree now lives at target. Its guard is released here, and target_guard removes
    // it if the switch below fails.
    partial_guard.dir.clear();
    TreeGuard target_guard{target};  // until `current` points at it

    // Everything else is in place: only now does the running engine stop.
    if (before_switch) before_switch();
    // before_switch runs only once the new folder is in place, so the link swap is the only step
    // left after it.
    if (auto switched = switch_current(layout.root, version); !switched)
        return std::unexpected(fmt::format("cannot switch to the new version: {}", switched.error()));
    target_guard.dir.clear();

    // One step back stays: the running version, for a relaunch that fails.
    for (const auto& e : fs::directory_iterator(versions, ec)) {
        // Names starting with '.' are temporaries, left to remove_leftovers.
        if (e.path().filename().string().starts_with('.')) continue;
        // The new version and the running one stay. Every other version folder is removed, with
        // errors ignored.
        if (same_folder(e.path(), target) || same_folder(e.path(), layout.running_dir)) continue;
        std::error_code rm_ec;
        fs::remove_all(e.path(), rm_ec);
    }
    // The path goes through `current`, so it reaches the new version as long as the link points
    // there.
    return layout.root / "current" / kProgramName;
}

std::expected<void, std::string> roll_back(const InstallLayout& layout, const std::string& version) {
    const fs::path failed = layout.root / "versions" / version;
    // When the failed version is the running one, `current` was never changed away from it, so
    // there is nothing to undo.
    if (same_folder(failed, layout.running_dir)) return {};
    // The running folder's name is its version, which is what switch_current expects.
    if (auto switched = switch_current(layout.root, layout.running_dir.filename().string()); !switched)
        return std::unexpected(fmt::format("cannot switch back to version {}: {}", layout.running_dir.filename().string(),
                                           switched.error()));
    std::error_code ec;
    fs::remove_all(failed, ec);
    return {};
}

std::expected<void, std::string> refresh_share(const fs::path& from, const fs::path& data_home, const fs::path& launcher) {
    const fs::path share = from / "share";
    std::error_code ec;
    if (!fs::is_directory(share, ec)) return {};
    if (fs::is_directory(share / "applications", ec)) {
        fs::create_directories(data_home / "applications", ec);
        for (const auto& e : fs::directory_iterator(share / "applications", ec)) {
            // Only regular .desktop files are copied. The first one that cannot be written ends
            // the call, and entries already written stay.
            if (e.path().extension() != ".desktop" || !e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream text;
            // The entry starts the launcher by its full path, as the installer writes it.
            for (std::string line; std::getline(in, line);)
                text << (line.starts_with("Exec=") ? "Exec=" + launcher.string() : line) << '\n';
            if (auto written = write_atomically(data_home / "applications" / e.path().filename(), text.str()); !written)
                return written;
        }
    }
    if (fs::is_directory(share / "icons", ec)) {
        fs::create_directories(data_home / "icons", ec);
        // Existing icons are overwritten, and links are copied as links rather than followed.
        fs::copy(share / "icons", data_home / "icons",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
        if (ec) return std::unexpected(fmt::format("cannot copy the icons: {}", ec.message()));
    }
    return {};
}

}  // namespace sealdesk::updater
