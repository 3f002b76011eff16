/*
 * Builds the folder where signed PDFs are saved and writes each one so that it appears under its
 * final name only once complete. save_signed_pdf takes the folder from signed_output_dir, then
 * write_new_file opens it without following another user's links, fills an unnamed PartialFile
 * through write_all, and lets publish_numbered give it the first free name. Errors travel up as
 * text inside std::expected and are logged once, at the top.
 */
#include "sign/signed_output.hpp"

#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/write_folder.hpp"
#include "sign/signed_names.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace sealdesk::sign {

using platform::os_error_text;

fs::path signed_output_path() {
    fs::path base;
    // The documents folder is preferred, then the home folder, then the current directory. With no
    // documents folder but a home folder, the result lies under home.
    if (auto docs = platform::documents_dir()) base = *docs;
    else if (auto home = platform::home_dir()) base = *home;
    else base = ".";
    return base / "CorvaneSealdesk" / "Signed";
}

fs::path signed_output_dir() {
    fs::path dir = signed_output_path();
    // Made only where no link of another user lies on the way; a failure
    // surfaces in the write that follows.
    (void)platform::open_write_folder(dir, true);
    return dir;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked. The loop drops what was written and sends the
        // rest. An interrupted call (EINTR) is retried rather than reported.
        const ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return {};
}

namespace {

// `name`, or for n > 0 "-{n}" before its extension.
std::string numbered(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden name, not an extension, and rfind takes the last dot. So
    // "a.pdf" with n=2 gives "a-2.pdf", ".notes" gives ".notes-2", and "x.tar.gz" gives
    // "x.tar-2.gz".
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return fmt::format("{}-{}{}", stem, n, ext);
}

}  // namespace

std::expected<fs::path, std::string> publish_numbered(platform::PartialFile& file, const fs::path& dir,
                                                      std::string_view name) {
    // n starts at 0, so the plain name is tried first. The loop ends only on success or on an
    // error other than EEXIST.
    for (unsigned n = 0;; ++n) {
        const std::string taken = numbered(name, n);
        auto done = file.publish_new(taken);
        if (done) return dir / taken;
        // Taken: never replace an earlier document, try the next number.
        if (done.error() != EEXIST) return std::unexpected(os_error_text(done.error()));
    }
}

std::expected<fs::path, std::string> write_new_file(const fs::path& dir, std::string_view name,
                                                    std::string_view bytes) {
    auto folder = platform::open_write_folder(dir, false);
    if (!folder) return std::unexpected(platform::link_error_text(folder.error()));
    auto file = platform::PartialFile::create(*folder);
    if (!file) return std::unexpected(os_error_text(file.error()));
    // publish_numbered runs only after every byte has been written, so a short or failed write
    // never gets a name.
    if (auto written = write_all(file->fd(), bytes); !written) return std::unexpected(written.error());
    return publish_numbered(*file, dir, name);
}

std::expected<fs::path, std::string> save_signed_pdf(std::string_view bytes, std::string_view title) {
    const fs::path dir = signed_output_dir();
    // The name is built from the title and a timestamp taken now.
    auto path = write_new_file(dir, signed_file_name(title, file_timestamp()), bytes);
    if (!path) {
        log::warn(log::kSign, "Failed to write signed file: {}", path.error());
        return std::unexpected(fmt::format("Failed to write signed file: {}", path.error()));
    }
    return path;
}

}  // namespace sealdesk::sign
