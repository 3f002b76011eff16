#pragma once
// The failure reply of the signing commands.
#include "sign/engine_client.hpp"
#include "sign/records.hpp"

#include <string>

namespace sealdesk::sign {

// Logs "Sign error: {}" and gives the failure reply. A signing that ended
// because this application stopped the engine (the window closed) is no
// fault: it is logged at info.
SignResponse sign_error_response(std::string message, EngineStop stop = EngineStop::none);

}  // namespace sealdesk::sign
