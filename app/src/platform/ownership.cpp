#include "platform/ownership.hpp"

#include "platform/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

namespace sealdesk::platform {

std::expected<void, std::string> owned_safely(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return std::unexpected(fmt::format("owned by uid {}", st.st_uid));
    if (st.st_mode & S_IWOTH) return std::unexpected(std::string("writable by others"));
    if (st.st_mode & S_IWGRP) return std::unexpected(std::string("writable by its group"));
    return {};
}

}  // namespace sealdesk::platform
