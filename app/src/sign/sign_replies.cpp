/*
 * Builds the failure reply of the signing commands, logging its message at error, or at info when
 * the application itself stopped the engine.
 */
#include "sign/sign_replies.hpp"

#include "lib/log.hpp"

namespace sealdesk::sign {

SignResponse sign_error_response(std::string message, EngineStop stop) {
    if (stop == EngineStop::ours) log::info(log::kSign, "Signing ended as the engine was stopped: {}", message);
    else log::error(log::kSign, "Sign error: {}", message);
    SignResponse r;
    r.success = false;
    r.message = std::move(message);
    return r;
}

}  // namespace sealdesk::sign
