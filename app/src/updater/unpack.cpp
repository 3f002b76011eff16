/*
 * Both public unpack calls pass the shared unpack routine a callback that opens the libarchive
 * reader on a file or on memory, so the entry checks exist once. Each entry's name is checked and
 * stripped of the top folder. It is then rewritten to an absolute path under dest before the disk
 * writer creates it, and hard-link targets are treated the same way. Symbolic links are written as
 * they come and remembered; only after the writer is closed is each one resolved against a
 * descriptor of dest. unpacked_size uses the same reader setup but reads headers only.
 */
#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace sealdesk::updater {
namespace {

// Lets ArchivePtr free both the reader and the disk writer on every return path, including the
// early error returns.
struct ArchiveDeleter {
    void operator()(archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// Splits on '/', dropping empty and "." parts but keeping ".." so callers can refuse or count it:
// "pkg//./bin/app/" gives [pkg, bin, app].
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// The entry's path below the top folder, or why it is refused. Empty: the top
// folder itself.
std::expected<std::vector<std::string>, std::string> inner_path(std::string_view name, const UnpackRules& rules) {
    // With top folder "pkg", "pkg/./bin/app" yields [bin, app] and "pkg/" yields an empty list.
    // "other/x" is refused because its first part is not the top folder.
    if (name.starts_with('/')) return std::unexpected(fmt::format("archive entry with an absolute path: {}", name));
    auto parts = components(name);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end())
        return std::unexpected(fmt::format("archive entry with \"..\": {}", name));
    if (parts.empty() || parts.front() != rules.top_folder)
        return std::unexpected(fmt::format("archive entry outside {}/: {}", rules.top_folder, name));
    parts.erase(parts.begin());
    return parts;
}

// A symbolic link's target must resolve, from the link's own folder, to a
// place inside the unpacked folder.
bool link_stays_inside(const std::vector<std::string>& link_path, std::string_view target) {
    // depth counts the folders between dest and the current step, starting at the link's own
    // folder. For a link at [lib, x] (depth 1), "../bin/y" goes 0, 1, 2 and passes, while
    // "../../etc" reaches -1 and fails. Only the text is judged here.
    if (target.empty() || target.starts_with('/')) return false;
    long depth = static_cast<long>(link_path.size()) - 1;  // folders above the link
    for (const auto& part : components(target)) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

// With an empty dest the result is a path relative to dest, which is the form check_resolved opens
// below dest_fd.
std::string joined(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path p = dest;
    for (const auto& part : parts) p /= part;
    return p.string();
}

std::string error_of(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
}

// A failed write on the disk side; libarchive answers ARCHIVE_WARN for a write
// that failed or came up short, so anything but ARCHIVE_OK counts.
std::string disk_error(archive* out, const std::string& name) {
    const int err = archive_errno(out);
    if (err == ENOSPC || err == EDQUOT) return write_error_text(err, "unpack the update");
    return fmt::format("cannot unpack {}: {}", name, error_of(out));
}

using Opener = std::function<int(archive*)>;

// Only the gzip filter and the tar format are enabled. On failure, error is filled and the
// half-built reader is freed by ArchivePtr.
ArchivePtr open_reader(const Opener& open, std::string& error) {
    ArchivePtr in(archive_read_new());
    if (!in) {
        error = "cannot start the archive reader";
        return nullptr;
    }
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (open(in.get()) != ARCHIVE_OK) {
        error = fmt::format("cannot open the release archive: {}", error_of(in.get()));
        return nullptr;
    }
    return in;
}

// Resolves the link at `inner` inside `dest` as the kernel would, refusing any
// step that leaves `dest`. A link to nothing is harmless once unpacking ends.
std::expected<void, std::string> check_resolved(int dest_fd, const std::string& inner, const std::string& shown) {
    // O_PATH only looks the path up. RESOLVE_BENEATH makes the kernel fail with EXDEV as soon as
    // any step, including a link followed on the way, would leave dest_fd. RESOLVE_NO_MAGICLINKS
    // turns magic links into ELOOP, which also reports loops.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, dest_fd, inner.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return {};
    }
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    if (err == EXDEV) return std::unexpected(fmt::format("archive link leaving the folder: {}", shown));
    if (err == ELOOP) return std::unexpected(fmt::format("archive link that loops: {}", shown));
    return std::unexpected(fmt::format("cannot check the archive link {}: {}", shown, std::strerror(err)));
}

// Steps run in a fixed order: open the reader, create the writer, copy each accepted entry, close
// the writer, then resolve the remembered links. The first refused or failed entry ends the call,
// and entries already written stay in dest.
std::expected<void, std::string> unpack(const Opener& open, const fs::path& dest, const UnpackRules& rules) {
    std::string open_error;
    ArchivePtr in = open_reader(open, open_error);
    if (!in) return std::unexpected(open_error);
    ArchivePtr out(archive_write_disk_new());
    if (!out) return std::unexpected(std::string("cannot start the archive writer"));
    // The secure-extract flags guard the disk side; the paths are checked
    // above before they are rewritten into `dest`, so they are absolute by
    // then and the library's own absolute-path refusal does not apply.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);

    // [path below dest, "name -> target" as the archive gives it]
    std::vector<std::pair<std::string, std::string>> links;
    // Set only after an entry is written, so an archive holding just the top folder or only
    // left-out names counts as empty.
    bool any_file = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // ARCHIVE_OK and ARCHIVE_WARN go on; only fatal or failed reads end the unpack.
        if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("broken release archive: {}", error_of(in.get())));
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return std::unexpected(std::string("archive entry without a name"));
        // A copy: setting the entry's path below frees the library's own.
        const std::string name = raw;
        auto inner = inner_path(name, rules);
        if (!inner) return std::unexpected(inner.error());
        // The top folder maps onto dest itself, so it is not written.
        if (inner->empty()) continue;
        // Only the first part below the top folder is compared, so a listed name drops its whole
        // subtree.
        if (std::find(rules.left_out.begin(), rules.left_out.end(), inner->front()) != rules.left_out.end()) continue;

        const mode_t type = archive_entry_filetype(entry);
        // The target passes the same inner_path check and is rewritten to its absolute place under
        // dest. A target that is the top folder itself is refused.
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = inner_path(hard, rules);
            if (!target || target->empty()) return std::unexpected(fmt::format("archive link leaving the folder: {}", name));
            archive_entry_set_hardlink(entry, joined(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            std::string shown = fmt::format("{} -> {}", name, target ? target : "");
            if (!target || !link_stays_inside(*inner, target))
                return std::unexpected(fmt::format("archive link leaving the folder: {}", shown));
            // Kept relative to dest so check_resolved can open it beneath dest_fd.
            links.emplace_back(fs::path(joined(fs::path(), *inner)).relative_path().string(), std::move(shown));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("archive entry that is not a file, folder or link: {}", name));
        }
        archive_entry_set_pathname(entry, joined(dest, *inner).c_str());
        // No set-id bits and nothing writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return std::unexpected(disk_error(out.get(), name));
        // Regular files always go through the copy, even at size 0, as does any entry with data.
        // Blocks land at their reported offset.
        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
                    return std::unexpected(disk_error(out.get(), name));
            }
            // The loop stops on any code but ARCHIVE_OK; only ARCHIVE_EOF means the data came
            // through whole.
            if (rc != ARCHIVE_EOF) return std::unexpected(fmt::format("broken release archive: {}", error_of(in.get())));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return std::unexpected(disk_error(out.get(), name));
        any_file = true;
    }
    // Closing can still fail on the disk side, so its result is checked before the archive counts
    // as unpacked.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return std::unexpected(disk_error(out.get(), "the release archive"));
    if (!any_file) return std::unexpected(std::string("the release archive is empty"));

    // Only now are all links in place: one link may lead through another.
    int dest_fd = ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dest_fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", dest.string(), std::strerror(errno)));
    std::expected<void, std::string> checked;
    // checked starts as success, so an archive without links succeeds. The first refusal stops the
    // loop and is returned after dest_fd is closed.
    for (const auto& [inner, shown] : links) {
        checked = check_resolved(dest_fd, inner, shown);
        if (!checked) break;
    }
    ::close(dest_fd);
    return checked;
}

}  // namespace

std::string write_error_text(int err, std::string_view what) {
    if (err == ENOSPC || err == EDQUOT) return fmt::format("not enough disk space to {}", what);
    return fmt::format("cannot {}: {}", what, std::strerror(err));
}

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& dest,
                                                const UnpackRules& rules) {
    return unpack([&](archive* a) { return archive_read_open_filename(a, archive_path.c_str(), 1 << 16); }, dest, rules);
}

std::expected<void, std::string> unpack_archive_bytes(std::string_view bytes, const fs::path& dest,
                                                      const UnpackRules& rules) {
    // bytes is only viewed, and unpack finishes reading it before this call returns.
    return unpack([&](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); }, dest, rules);
}

// Entry data is skipped, not read. A 5000-byte file counts 8192 + 4096 = 12288, an entry of size 0
// counts 4096, and a negative size counts as 0.
std::expected<std::uint64_t, std::string> unpacked_size(const fs::path& archive_path) {
    std::string open_error;
    ArchivePtr in = open_reader(
        [&](archive* a) { return archive_read_open_filename(a, archive_path.c_str(), 1 << 16); }, open_error);
    if (!in) return std::unexpected(open_error);
    constexpr std::uint64_t kBlock = 4096;
    std::uint64_t total = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("broken release archive: {}", error_of(in.get())));
        const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
        total += (size + kBlock - 1) / kBlock * kBlock + kBlock;
    }
    return total;
}

}  // namespace sealdesk::updater
