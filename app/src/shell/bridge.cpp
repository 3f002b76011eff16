// The command bridge. A page posts {cmd, args} (or {cmd, bytes}) as JSON text
// to the "ipc" handler; the answer goes back as JSON text that the page's
// shell script turns into a resolved value or a rejection with plain text.
#include "lib/json_parse.hpp"
#include "shell/shell_state.hpp"

#include <fmt/format.h>

#include <memory>

namespace sealdesk::shell {
namespace {

using json_io::json;

// One page call waiting for its answer. Created, answered and released on
// the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
};

struct Delivery {
    std::shared_ptr<PendingReply> pending;
    std::string envelope;
};

Shell* g_shell = nullptr;

gboolean deliver(gpointer data) {
    auto* d = static_cast<Delivery*>(data);
    // A reply for a window that is gone has no one to go to.
    if (g_shell && g_shell->view) {
        JSCValue* value = jsc_value_new_string(d->pending->js, d->envelope.c_str());
        webkit_script_message_reply_return_value(d->pending->reply, value);
        g_object_unref(value);
    }
    return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) { delete static_cast<Delivery*>(data); }

std::string envelope(bool ok, const std::string& text) {
    // A resolved text is the reply's JSON, written by the JSON layer; it is
    // parsed by the page, never run.
    if (ok) return "{\"ok\":true,\"value\":" + text + "}";
    return json_io::dump(json{{"ok", false}, {"error", text}});
}

// A reply handle whose answer may come from any thread; the answer is handed
// to the main thread, where WebKit lives.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto pending = std::make_shared<PendingReply>(reply, js);
    return Reply([pending](bool ok, std::string text) mutable {
        auto* d = new Delivery{std::move(pending), envelope(ok, text)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver, d, free_delivery);
    });
}

struct Message {
    std::string cmd;
    Args args;
    std::string nonce;
};

std::expected<Message, std::string> parse_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::unexpected(std::string("IPC message is not JSON text"));
    char* raw = jsc_value_to_string(value);
    // The call parser refuses nesting too deep to walk safely later.
    auto parsed = json_io::parse(std::string_view(raw));
    g_free(raw);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("IPC message is not a JSON object"));
    json& m = *parsed;
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return std::unexpected(std::string("IPC message without a command name"));
    Message out;
    out.cmd = cmd->get<std::string>();
    if (auto n = m.find("nonce"); n != m.end() && n->is_string()) out.nonce = n->get<std::string>();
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

// Only the application's own page at the top of the window knows the nonce:
// its shell script is injected there and nowhere else.
Origin origin_of(const Shell& s, const Message& m) {
    const char* uri = s.view ? webkit_web_view_get_uri(s.view) : nullptr;
    if (!uri || !is_app_page(uri) || m.nonce != s.nonce) return Origin::remote;
    return Origin::local;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    Reply answer = make_reply(reply, jsc_value_get_context(value));
    auto message = parse_message(value);
    if (!message) {
        answer.reject(message.error());
        return TRUE;
    }
    Origin origin = origin_of(s, *message);

    if (message->cmd.starts_with("plugin:")) {
        // Shell calls: only what the grant names for this window and origin.
        if (!shell_call_allowed(message->cmd, s.context.window.label, origin)) {
            answer.reject(fmt::format("{} not allowed", message->cmd));
            return TRUE;
        }
        const json* args = std::get_if<json>(&message->args);
        static const json empty = json::object();
        run_shell_call(s, message->cmd, args ? *args : empty, std::move(answer));
        return TRUE;
    }

    if (origin != Origin::local) {
        answer.reject(fmt::format("Command {} refused: not called from the application's own page", message->cmd));
        return TRUE;
    }
    if (!s.hooks.invoke) {
        answer.reject(fmt::format("Command {} not found", message->cmd));
        return TRUE;
    }
    s.hooks.invoke(Invocation{std::move(message->cmd), std::move(message->args), std::move(answer)});
    return TRUE;
}

}  // namespace

void connect_bridge(Shell& s, WebKitUserContentManager* manager) {
    g_shell = &s;
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ipc", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::ipc", G_CALLBACK(on_message), &s);
}

void emit_event(Shell& s, std::string_view name, const json& payload) {
    if (!s.view) return;
    json detail{{"event", std::string(name)}, {"payload", payload}};
    std::string script = fmt::format("window.dispatchEvent(new CustomEvent({}, {{detail: {}}}));",
                                     json_io::dump(json(s.event_type)), json_io::dump(detail));
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace sealdesk::shell
