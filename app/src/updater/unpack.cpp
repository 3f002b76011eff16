#include "updater/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace sealdesk::updater {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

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
    if (target.empty() || target.starts_with('/')) return false;
    long depth = static_cast<long>(link_path.size()) - 1;  // folders above the link
    for (const auto& part : components(target)) {
        depth += part == ".." ? -1 : 1;
        if (depth < 0) return false;
    }
    return true;
}

std::string joined(const fs::path& dest, const std::vector<std::string>& parts) {
    fs::path p = dest;
    for (const auto& part : parts) p /= part;
    return p.string();
}

std::string error_of(archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unknown archive error";
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& dest,
                                                const UnpackRules& rules) {
    ArchivePtr in(archive_read_new());
    ArchivePtr out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(std::string("cannot start the archive reader"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // The secure-extract flags guard the disk side; the paths are checked
    // above before they are rewritten into `dest`, so they are absolute by
    // then and the library's own absolute-path refusal does not apply.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot open the release archive: {}", error_of(in.get())));

    bool any_file = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(fmt::format("broken release archive: {}", error_of(in.get())));
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return std::unexpected(std::string("archive entry without a name"));
        auto inner = inner_path(raw, rules);
        if (!inner) return std::unexpected(inner.error());
        if (inner->empty()) continue;
        if (std::find(rules.left_out.begin(), rules.left_out.end(), inner->front()) != rules.left_out.end()) continue;

        const mode_t type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = inner_path(hard, rules);
            if (!target || target->empty()) return std::unexpected(fmt::format("archive link leaving the folder: {}", raw));
            archive_entry_set_hardlink(entry, joined(dest, *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*inner, target))
                return std::unexpected(fmt::format("archive link leaving the folder: {} -> {}", raw, target ? target : ""));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(fmt::format("archive entry that is not a file, folder or link: {}", raw));
        }
        archive_entry_set_pathname(entry, joined(dest, *inner).c_str());
        // No set-id bits and nothing writable by others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
        if (archive_entry_size(entry) > 0 || type == AE_IFREG) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            while ((rc = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
                    return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
            }
            if (rc != ARCHIVE_EOF) return std::unexpected(fmt::format("broken release archive: {}", error_of(in.get())));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(fmt::format("cannot unpack {}: {}", raw, error_of(out.get())));
        any_file = true;
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("cannot unpack the release archive: {}", error_of(out.get())));
    if (!any_file) return std::unexpected(std::string("the release archive is empty"));
    return {};
}

}  // namespace sealdesk::updater
