#pragma once
// The bridge's reading and checks of a call, apart from the window: the
// message text read into a call, where it comes from, whether it may go on,
// and the answer's text as the page's script reads it.
#include "lib/dispatch.hpp"
#include "shell/permissions.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sealdesk::shell {

struct Message {
    std::string cmd;
    Args args;
    std::string nonce;
};

// {cmd, args} or {cmd, bytes} (base64) as JSON text, with the page's nonce.
std::expected<Message, std::string> parse_message(std::string&& text);

// Only the application's own page at the top of the window knows the nonce:
// its shell script is injected there and nowhere else. `top_uri` is the
// address the view shows (null when none).
Origin origin_of(const char* top_uri, std::string_view nonce_sent, std::string_view nonce);

// Why a call may not go on, or nothing: shell calls ("plugin:...") only as the
// grant allows for the window and origin, application commands only from the
// application's own page.
std::optional<std::string> refusal(std::string_view cmd, std::string_view window_label, Origin origin);

// The answer as the page's script reads it: {"ok":true,"value":REPLY} or
// {"ok":false,"error":TEXT}. A resolved text is the reply's JSON, parsed by
// the page, never run.
std::string envelope(bool ok, const std::string& text);

}  // namespace sealdesk::shell
