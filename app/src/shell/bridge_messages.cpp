/*
 * Turns a call's JSON text into a command, its arguments and a nonce. It also decides whether the
 * call came from the application's own page and whether it may run, and wraps the answer in the
 * envelope the page's script reads. The bridge uses these in that order: parse, find the origin,
 * check for a refusal, then wrap the reply.
 */
#include "shell/bridge_messages.hpp"

#include "lib/json_parse.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace sealdesk::shell {

using json_io::json;

std::expected<Message, std::string> parse_message(std::string&& text) {
    // The call parser refuses nesting too deep to walk safely later.
    auto parsed = json_io::parse(std::move(text));
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("IPC message is not a JSON object"));
    json& m = *parsed;
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return std::unexpected(std::string("IPC message without a command name"));
    Message out;
    out.cmd = cmd->get<std::string>();
    // A missing or non-string nonce leaves it empty, and origin_of still compares it with the
    // window's nonce.
    if (auto n = m.find("nonce"); n != m.end() && n->is_string()) out.nonce = n->get<std::string>();
    // bytes takes precedence: if both bytes and args are present, args is ignored; if neither is
    // present, the arguments are an empty object.
    if (auto b = m.find("bytes"); b != m.end()) {
        if (!b->is_string()) return std::unexpected(std::string("IPC bytes payload is not base64 text"));
        gsize len = 0;
        guchar* data = g_base64_decode(b->get_ref<const std::string&>().c_str(), &len);
        out.args = BytesPayload{std::vector<std::uint8_t>(data, data + len)};
        g_free(data);
    } else if (auto a = m.find("args"); a != m.end()) {
        out.args = std::move(*a);
    } else {
        out.args = json::object();
    }
    return out;
}

Origin origin_of(const char* top_uri, std::string_view nonce_sent, std::string_view nonce) {
    if (!top_uri || !is_app_page(top_uri) || nonce_sent != nonce) return Origin::remote;
    return Origin::local;
}

std::optional<std::string> refusal(std::string_view cmd, std::string_view window_label, Origin origin) {
    // Shell calls are judged only by the grant for the window and origin. Every other command
    // needs a local origin.
    if (cmd.starts_with("plugin:")) {
        if (!shell_call_allowed(cmd, window_label, origin)) return fmt::format("{} not allowed", cmd);
        return std::nullopt;
    }
    if (origin != Origin::local)
        return fmt::format("Command {} refused: not called from the application's own page", cmd);
    return std::nullopt;
}

std::string envelope(bool ok, const std::string& text) {
    // A resolved text is spliced in unescaped, so it must already be JSON: "42" gives
    // {"ok":true,"value":42}. A rejection's text is instead escaped as a JSON string by the dump
    // below.
    if (ok) {
        constexpr std::string_view head = "{\"ok\":true,\"value\":";
        std::string out;
        out.reserve(head.size() + text.size() + 1);
        out.append(head).append(text).push_back('}');
        return out;
    }
    return json_io::dump(json{{"error", text}, {"ok", false}});
}

}  // namespace sealdesk::shell
