#pragma once
// One process-wide logger writing to standard error. Every record carries a
// target that names the module it comes from.
//
// SEALDESK_LOG        level filter: "info" (default), "warn", "error", "off", or
//                     directives "target=level" separated by commas, e.g.
//                     "warn,sealdesk_offline_lib::sign=info". The longest
//                     matching target prefix wins.
// SEALDESK_LOG_STYLE  colour style: "auto" (default), "always" or "never".
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace sealdesk::log {

inline constexpr std::string_view kLib = "sealdesk_offline_lib";
inline constexpr std::string_view kSign = "sealdesk_offline_lib::sign";
inline constexpr std::string_view kSidecar = "sealdesk_offline_lib::java_sidecar";
inline constexpr std::string_view kHistory = "sealdesk_offline_lib::history";
inline constexpr std::string_view kSettings = "sealdesk_offline_lib::settings";

enum class Level { error = 0, warn = 1, info = 2 };

// Reads the two variables and installs the logger. Safe to call more than once;
// only the first call counts.
void init_from_env();
// Same, from explicit texts (tests).
void init(std::string_view filter, std::string_view style);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view text);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sealdesk::log
