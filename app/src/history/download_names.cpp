/*
 * Picks where a download is saved. A suggested name is reduced to one printable file name, the
 * folder comes from the platform's downloads folder or a fallback, and reserve_download claims the
 * first free "name", "name (1)", "name (2)" and so on by creating it exclusively.
 */
#include "history/download_names.hpp"

#include "lib/utf8.hpp"
#include "platform/folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace sealdesk::history {
namespace {

// Room left under NAME_MAX (255 bytes) for " (9999)".
constexpr std::size_t kMaxNameBytes = 240;
// Numbers 0 to 9999 are tried, and 0 is the bare name.
constexpr int kMaxNumber = 10000;

// The longest prefix of `s` of at most `limit` bytes that ends at a character boundary.
std::string_view cut_at_boundary(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = 0;
    while (end < s.size()) {
        auto [len, valid] = utf8::sequence_at(s, end);
        (void)valid;
        // Stops before a character that would cross the limit, so a multi-byte character is never
        // split.
        if (end + len > limit) break;
        end += len;
    }
    return s.substr(0, end);
}

// "report.pdf" -> {"report", ".pdf"}; a leading dot is part of the stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // No extension for a dot at the start or for an ending longer than 16 bytes with its dot;
    // "archive.tar.gz" gives {"archive.tar", ".gz"}.
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 16) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string plain_download_name(std::string_view suggested) {
    // Only the last part of a path-like name counts, whichever slash it uses.
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
        suggested = suggested.substr(slash + 1);
    std::string name;
    for (char c : utf8::lossy(suggested)) {
        auto u = static_cast<unsigned char>(c);
        // Control bytes are dropped after lossy decoding; the bytes of UTF-8 multi-byte characters
        // are all 0x80 or above, so they pass.
        if (u < 0x20 || u == 0x7f) continue;
        name += c;
    }
    auto first = name.find_first_not_of(' ');
    if (first == std::string::npos) return "download";
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    // Names made only of dots, such as "." or "..", are special directory names, so they become
    // "download".
    if (name.find_first_not_of('.') == std::string::npos) return "download";
    if (name.size() > kMaxNameBytes) {
        auto [stem, ext] = split_extension(name);
        // The extension is kept whole, and the stem is shortened so the two together fit in 240
        // bytes.
        name = std::string(cut_at_boundary(stem, kMaxNameBytes - ext.size())) + std::string(ext);
    }
    return name;
}

fs::path download_folder() {
    if (auto d = platform::downloads_dir()) return *d;
    if (auto h = platform::home_dir()) return *h / "Downloads";
    return fs::path(".");
}

std::string numbered_download_name(const std::string& name, int n) {
    if (n == 0) return name;
    auto [stem, ext] = split_extension(name);
    return fmt::format("{} ({}){}", stem, n, ext);
}

std::expected<fs::path, std::string> reserve_download(const fs::path& dir, const std::string& name) {
    for (int n = 0; n < kMaxNumber; ++n) {
        fs::path path = dir / numbered_download_name(name, n);
        // O_EXCL makes the create fail with EEXIST on any existing name, so two downloads never
        // get the same file; the empty file is left for the caller to fill.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    }
    return std::unexpected(fmt::format("no free name for {} in {}", name, dir.string()));
}

}  // namespace sealdesk::history
