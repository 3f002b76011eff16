#pragma once
// Whether a loopback port can be taken.
#include <expected>
#include <string>

namespace sealdesk::platform {

// Whether 127.0.0.1:`port` can be bound now as a listener binds it (with
// SO_REUSEADDR, so connections of an earlier listener that wait out their
// close do not count); false while another socket holds it. The error is the
// operating system's text when the check itself failed.
std::expected<bool, std::string> loopback_port_free(int port);

}  // namespace sealdesk::platform
