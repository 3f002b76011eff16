#pragma once
// Where the engine listens, as the engine client's files read it.
#include <optional>
#include <string_view>

namespace sealdesk::sign {

// The port of "https://localhost:18899"; none without one.
std::optional<int> url_port(std::string_view url);

}  // namespace sealdesk::sign
