#include "platform/regular_file.hpp"

#include <fcntl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace sealdesk::platform {

std::expected<RegularFile, OpenError> open_regular_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait forever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(OpenError{errno, os_error_text(errno)});
    RegularFile file;
    if (::fstat(fd.get(), &file.st) != 0) return std::unexpected(OpenError{errno, os_error_text(errno)});
    if (S_ISDIR(file.st.st_mode)) return std::unexpected(OpenError{EISDIR, os_error_text(EISDIR)});
    if (!S_ISREG(file.st.st_mode)) return std::unexpected(OpenError{0, std::string(kNotRegularFile)});
    // Reads of a regular file never block; the flag is dropped all the same.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    file.fd = std::move(fd);
    return file;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path) {
    auto file = platform::open_regular_file(path);
    if (!file) return std::unexpected(std::move(file.error().text));
    return read_whole(*file);
}

std::expected<std::string, std::string> read_whole(const RegularFile& file) {
    const Fd& fd = file.fd;
    const auto expected = static_cast<size_t>(file.st.st_size);
    // Read straight into the string, sized by fstat; a file that grows meanwhile is read to its end.
    std::string out;
    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            const size_t want = std::max(out.size() * 2, std::max<size_t>(expected + 1, 1 << 16));
            try {
                out.resize_and_overwrite(want, [](char*, size_t n) { return n; });  // no zero fill
            } catch (const std::bad_alloc&) {
                return std::unexpected(os_error_text(ENOMEM));
            } catch (const std::length_error&) {
                return std::unexpected(os_error_text(ENOMEM));
            }
        }
        ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace sealdesk::platform
