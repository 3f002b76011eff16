#pragma once
// What calls say while the engine is down, as the engine client's files share it.
#include "sign/engine_client.hpp"

#include <string>

namespace sealdesk::sign {

// What calls answer while the engine is down.
std::string down_text(const EngineDown& down);

}  // namespace sealdesk::sign
