// call_engine: one call with the engine's current key, and what a call that its stop or end broke says.
#include "sign/engine_client.hpp"

#include "sign/engine_state.hpp"
#include "sign/engine_transfer.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace sealdesk::sign {
namespace {

// How long an engine whose connection broke has to end: a signal closes its
// sockets a moment before it is gone, an engine told to end closes them first.
constexpr auto kEndGrace = std::chrono::seconds(2);

// `sent`: set once the request went out to an engine (its connection may
// then break because the engine ended); `timed_out`: its time limit ran out.
std::expected<EngineAnswer, EngineError> perform_call(const EngineCall& call, bool& sent, bool& timed_out) {
    const EngineEndpoint settings = engine_endpoint();
    const std::string url = endpoint_url(settings, call.endpoint, call.token);
    auto pin = key_for_call(settings);
    if (!pin) return std::unexpected(pin.error());
    return run_transfer(call, url, settings.time_limit(call.endpoint), *pin, sent, timed_out);
}

}  // namespace

std::expected<EngineAnswer, EngineError> call_engine(const EngineCall& call) {
    const unsigned stops_before = engine_stop_count();
    bool sent = false, timed_out = false;
    auto result = perform_call(call, sent, timed_out);
    if (engine_stop_count() != stops_before) {
        (result ? result->stop : result.error().stop) = EngineStop::ours;
        return result;
    }
    // A call whose engine ended under it says so, as calls during the pause do.
    const bool broke = sent && (result ? result->body_error.has_value()
                                       : result.error().kind == EngineErrorKind::no_answer);
    if (broke) {
        // A time limit that ran out leaves the engine no grace: one that hangs keeps the call's text at once.
        if (auto ended = text_if_engine_ended(timed_out ? std::chrono::milliseconds(0) : kEndGrace))
            return std::unexpected(EngineError{EngineErrorKind::not_ours, std::move(*ended)});
    }
    return result;
}

}  // namespace sealdesk::sign
