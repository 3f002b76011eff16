#pragma once
// UTF-8 checks shared by the log, the replies and the archive names.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace sealdesk::utf8 {

// The sequence starting at s[i]: {length, valid}. An invalid sequence covers
// its lead byte and the continuation bytes that still fit (the maximal
// subpart), so a cut character counts once.
std::pair<std::size_t, bool> sequence_at(std::string_view s, std::size_t i);

bool is_valid(std::string_view s);
// Each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace sealdesk::utf8
