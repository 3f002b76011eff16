/*
 * Formats a system-clock time as RFC 3339 UTC text, writing a fraction only when there is one and
 * using the shortest of 3, 6 or 9 digits.
 */
#include "lib/clock.hpp"

#include <fmt/format.h>

#include <ctime>

namespace sealdesk {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    // The cast truncates toward zero, so before the epoch it lands later than t; e.g. -0.5 s casts
    // to 0 s, steps back to -1 s, leaving nanos 500000000, never negative.
    if (secs > t) secs -= seconds(1);
    auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos) {
        // Shortest of 3, 6 or 9 fraction digits that holds the value.
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

}  // namespace sealdesk
