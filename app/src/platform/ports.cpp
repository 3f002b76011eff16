#include "platform/ports.hpp"

#include "platform/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace sealdesk::platform {

std::expected<bool, std::string> loopback_port_free(int port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return std::unexpected(os_error_text(errno));
    const int yes = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0)
        return std::unexpected(os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket closes when s is dropped, so the port is free again for the real listener.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno == EADDRINUSE) return false;
    return std::unexpected(os_error_text(errno));
}

}  // namespace sealdesk::platform
