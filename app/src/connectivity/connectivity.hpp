#pragma once
// The connectivity probe: can the update server be reached right now? The
// update prompt asks before every update check, so an offline machine skips
// the check within the probe's limit.
#include "connectivity/https.hpp"
#include "lib/json_record.hpp"

#include <string>
#include <string_view>

namespace sealdesk::connectivity {

struct ConnectivityResponse {
    bool online = false;
    std::string message;
    static constexpr std::string_view record_name = "ConnectivityResponse";
    static constexpr auto fields() {
        return std::tuple{json_io::field("online", &ConnectivityResponse::online),
                          json_io::field("message", &ConnectivityResponse::message)};
    }
};

// One GET of the ping address of `server`; the body is never read.
ConnectivityResponse probe(const https::UpdateServer& server);

// The command: logs the ping address and probes the update server in force.
// Every failure is in the reply; the call is never rejected.
ConnectivityResponse check_internet();

// "404 Not Found"; a code without a registered phrase shows "<unknown status code>".
std::string status_text(long code);

}  // namespace sealdesk::connectivity
