// The command bridge. A page's shell script sends {cmd, args} (or {cmd, bytes})
// as JSON text, as the body of a POST to sealdesk://localhost/__ipc__ or as a
// message to the "ipc" handler; the answer goes back as JSON text that the
// script turns into a resolved value or a rejection with plain text.
//
// The POST is the script's way: a body and a response body cross between the
// processes as bytes, where a message and its reply become script-engine
// strings on both sides, which costs seconds for a document of many megabytes.
#include "shell/bridge_messages.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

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

// The answer to a posted call as the web view reads it. The view reads a
// response a piece at a time and hands each piece to the web process as a
// message of its own; a piece over about 4 KiB travels through a shared
// memory mapping set up and torn down for it, which costs more than the
// copy. Pieces kept under that size travel inside the message: three to four
// times faster for a signed document of many megabytes.
constexpr gsize kReplyPiece = 3900;

struct ReplyStream {
    GMemoryInputStream parent;
};
struct ReplyStreamClass {
    GMemoryInputStreamClass parent_class;
};
G_DEFINE_TYPE(ReplyStream, reply_stream, G_TYPE_MEMORY_INPUT_STREAM)

gssize reply_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancel, GError** error) {
    return G_INPUT_STREAM_CLASS(reply_stream_parent_class)
        ->read_fn(stream, buffer, std::min(count, kReplyPiece), cancel, error);
}
void reply_stream_class_init(ReplyStreamClass* k) { G_INPUT_STREAM_CLASS(k)->read_fn = reply_stream_read; }
void reply_stream_init(ReplyStream*) {}

// A call posted to the scheme, waiting for its answer; main thread only.
struct PendingRequest {
    WebKitURISchemeRequest* request;
    explicit PendingRequest(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~PendingRequest() { g_object_unref(request); }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
};

struct RequestDelivery {
    std::shared_ptr<PendingRequest> pending;
    bool ok;
    std::string text;
};

// Bytes that own a string and free it with themselves.
GBytes* bytes_of(std::string&& text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

gboolean deliver_request(gpointer data) {
    auto* d = static_cast<RequestDelivery*>(data);
    if (g_shell && g_shell->view) {
        // A resolved reply is read where it lies, between the envelope's head
        // and tail: a signed document is not copied again to wrap it.
        static constexpr std::string_view head = "{\"ok\":true,\"value\":";
        GInputStream* stream = G_INPUT_STREAM(g_object_new(reply_stream_get_type(), nullptr));
        auto* memory = G_MEMORY_INPUT_STREAM(stream);
        gint64 size = 0;
        auto add = [&](GBytes* bytes) {
            size += static_cast<gint64>(g_bytes_get_size(bytes));
            g_memory_input_stream_add_bytes(memory, bytes);
            g_bytes_unref(bytes);
        };
        if (d->ok) {
            add(g_bytes_new_static(head.data(), head.size()));
            add(bytes_of(std::move(d->text)));
            add(g_bytes_new_static("}", 1));
        } else {
            add(bytes_of(envelope(false, d->text)));
        }
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, "application/json");
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(d->pending->request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }
    return G_SOURCE_REMOVE;
}

void free_request_delivery(gpointer data) { delete static_cast<RequestDelivery*>(data); }

// A reply handle whose answer may come from any thread; the answer is handed
// to the main thread, where WebKit lives.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
    auto pending = std::make_shared<PendingReply>(reply, js);
    return Reply([pending](bool ok, std::string text) mutable {
        auto* d = new Delivery{std::move(pending), envelope(ok, text)};
        post_to_main(deliver, d, free_delivery);
    });
}

Reply make_request_reply(WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<PendingRequest>(request);
    return Reply([pending](bool ok, std::string text) mutable {
        auto* d = new RequestDelivery{std::move(pending), ok, std::move(text)};
        post_to_main(deliver_request, d, free_request_delivery);
    });
}

std::expected<Message, std::string> parse_message(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::unexpected(std::string("IPC message is not JSON text"));
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    return shell::parse_message(std::move(text));
}

// The whole body of a posted call. The page's script sends the text's length
// as a hint, so a document's text is read into one buffer of its size rather
// than one that doubles as it goes (three times the text at the worst moment).
std::expected<std::string, std::string> read_body(GInputStream* body, size_t size_hint) {
    constexpr gsize kChunk = 4 << 20;
    constexpr size_t kMaxHint = size_t{1} << 31;
    std::string text;
    try {
        text.reserve(std::min(size_hint, kMaxHint) + kChunk);
    } catch (const std::exception&) {
        return std::unexpected(std::string("IPC message too large to read"));
    }
    for (;;) {
        const size_t have = text.size();
        try {
            // Not zero-filled first: the read writes over it.
            text.resize_and_overwrite(have + kChunk, [](char*, size_t n) { return n; });
        } catch (const std::exception&) {
            return std::unexpected(std::string("IPC message too large to read"));
        }
        GError* error = nullptr;
        gsize got = 0;
        const gboolean ok = g_input_stream_read_all(body, text.data() + have, kChunk, &got, nullptr, &error);
        text.resize(have + got);
        if (!ok) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("IPC message could not be read: " + why);
        }
        if (got < kChunk) return text;
    }
}

Origin origin_of(const Shell& s, const Message& m) {
    return shell::origin_of(s.view ? webkit_web_view_get_uri(s.view) : nullptr, m.nonce, s.nonce);
}

// A posted call between its arrival and its handling.
struct PostedCall {
    Shell* shell;
    GInputStream* body;
    size_t size_hint;
    bool sent_by_view;
    std::expected<Message, std::string> message;
    Reply answer;
};

// One call, from whichever way it came; sent_by_view says it came from the
// window's own view.
void handle_call(Shell& s, std::expected<Message, std::string> message, bool sent_by_view, Reply answer) {
    if (!message) {
        answer.reject(message.error());
        return;
    }
    Origin origin = sent_by_view ? origin_of(s, *message) : Origin::remote;

    if (auto refused = refusal(message->cmd, s.context.window.label, origin)) {
        answer.reject(std::move(*refused));
        return;
    }
    if (message->cmd.starts_with("plugin:")) {
        const json* args = std::get_if<json>(&message->args);
        static const json empty = json::object();
        run_shell_call(s, message->cmd, args ? *args : empty, std::move(answer));
        return;
    }
    if (!s.hooks.invoke) {
        answer.reject(fmt::format("Command {} not found", message->cmd));
        return;
    }
    s.hooks.invoke(Invocation{std::move(message->cmd), std::move(message->args), std::move(answer)});
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    Reply answer = make_reply(reply, jsc_value_get_context(value));
    handle_call(s, parse_message(value), true, std::move(answer));
    return TRUE;
}

}  // namespace

void answer_posted_call(Shell& s, WebKitURISchemeRequest* request) {
    Reply answer = make_request_reply(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
        answer.reject("IPC calls are posted");
        return;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
        answer.reject("IPC message without a body");
        return;
    }
    size_t hint = 0;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        if (const char* h = soup_message_headers_get_one(headers, "X-Length-Hint")) hint = std::strtoull(h, nullptr, 10);
    }
    auto* call = new PostedCall{&s, body, hint, s.view && webkit_uri_scheme_request_get_web_view(request) == s.view,
                                std::unexpected(std::string()), std::move(answer)};
    // A document's worth of text takes a second to read and parse: not on the
    // window's thread, which would stop drawing meanwhile.
    std::thread([call] {
        auto text = read_body(call->body, call->size_hint);
        g_object_unref(call->body);
        call->body = nullptr;
        call->message = text ? parse_message(std::move(*text)) : std::unexpected(text.error());
        post_to_main(
            [](gpointer data) -> gboolean {
                auto* c = static_cast<PostedCall*>(data);
                handle_call(*c->shell, std::move(c->message), c->sent_by_view, std::move(c->answer));
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<PostedCall*>(data); });
    }).detach();
}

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
