#pragma once
// Unicode rules for texts typed by users: trimming by the White_Space
// property and lower-casing without a locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace sealdesk::text {

// Removes every White_Space character (U+00A0, U+3000, line breaks...) at both ends.
std::string_view trim_white_space(std::string_view s);
// Full Unicode lower-case mapping (final sigma included), the same on every locale.
std::string to_lower(std::string_view s);
// Number of code points of a UTF-8 text.
size_t code_points(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view s);

}  // namespace sealdesk::text
