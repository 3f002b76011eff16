#pragma once
// One HTTPS exchange with the engine on a libcurl handle of its own.
#include "sign/engine_client.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace sealdesk::sign {

// Sends `call` to `url` within `limit`, pinning `pin` when there is one, and
// collects the answer. `sent`: set once the request goes out to an engine
// (its connection may then break because the engine ended); `timed_out`:
// the time limit ran out.
std::expected<EngineAnswer, EngineError> run_transfer(const EngineCall& call, const std::string& url,
                                                      std::chrono::milliseconds limit,
                                                      const std::optional<std::string>& pin, bool& sent,
                                                      bool& timed_out);

}  // namespace sealdesk::sign
