#pragma once
#include <chrono>
#include <string>

namespace sealdesk {

// RFC 3339 text of a UTC time with the offset written "+00:00", e.g.
// "2026-12-13T14:05:09.123456789+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
inline std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace sealdesk
