#pragma once
// Opening a file that the user named for reading. Only regular files are
// read: a FIFO would block the caller forever and a device (/dev/zero, a
// tty) never ends, so both are refused without waiting on them.
#include "platform/process.hpp"

#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>

namespace sealdesk::platform {

inline constexpr std::string_view kNotRegularFile = "not a regular file";

struct RegularFile {
    Fd fd;
    struct stat st {};
};

struct OpenError {
    int err = 0;       // errno; EISDIR for a folder; 0 for another kind of file
    std::string text;  // the OS's text, or kNotRegularFile
};

// Opens `path` read-only without blocking on the open itself, then accepts
// it only when it is a regular file (links followed).
std::expected<RegularFile, OpenError> open_regular_file(const std::string& path);

// The whole of a regular file; the open's errors as above, and the OS's
// "Cannot allocate memory" for a file larger than memory.
std::expected<std::string, std::string> read_regular_file(const std::string& path);

// The whole of a file already opened and judged, read from its handle.
std::expected<std::string, std::string> read_whole(const RegularFile& file);

}  // namespace sealdesk::platform
