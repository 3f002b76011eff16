#pragma once
// The engine as calls find it: its key, whether it is down, and stops of ours.
#include "sign/engine_client.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace sealdesk::sign {

// The pin for this call (none: nothing to pin), or why no call is made. A
// call that finds the engine down and its pause over starts it again first.
std::expected<std::optional<std::string>, EngineError> key_for_call(const EngineEndpoint& settings);

// After a call whose connection broke or time ran out: what calls answer now
// that its engine has ended, or none while it runs on.
std::optional<std::string> text_if_engine_ended(std::chrono::milliseconds grace);

// How many times this application has begun to stop the engine.
unsigned engine_stop_count();

}  // namespace sealdesk::sign
