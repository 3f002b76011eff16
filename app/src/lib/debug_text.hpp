#pragma once
// The "debug form" of values in log and message templates: texts and paths
// between double quotes with backslashes, quotes and control characters
// escaped; optional values as None or Some(...); lists as [a, b].
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk {

std::string debug_text(std::string_view s);
inline std::string debug_text(const std::string& s) { return debug_text(std::string_view(s)); }
inline std::string debug_text(const char* s) { return debug_text(std::string_view(s)); }
std::string debug_text(const std::optional<std::string>& s);
std::string debug_text(const std::vector<std::string>& list);

// Short, non-reversible fingerprint of a secret for log lines: the first 8 hex
// digits of its SHA-256.
std::string fingerprint(std::string_view secret);

}  // namespace sealdesk
