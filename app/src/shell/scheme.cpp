// sealdesk://localhost/ serves the pages compiled into the program.
#include "shell/page_policy.hpp"
#include "shell/shell_state.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace sealdesk::shell {
namespace {

void fail(WebKitURISchemeRequest* request, const std::string& why) {
    // Every failure reaches the page as not found, whatever its cause.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Answers with status 200, the given type and the full byte count as length. With with_policy set,
// it also sends the page policy as a Content-Security-Policy header.
void serve(WebKitURISchemeRequest* request, GBytes* bytes, std::string_view mime, bool with_policy) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    if (with_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Copied into a std::string, since a string_view need not end in a null byte.
        soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPagePolicy).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes them
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // An address that does not parse is refused before any lookup.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return fail(request, fmt::format("bad address: {}", uri));
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed);
    int port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    if (host != "localhost" || port != -1) return fail(request, fmt::format("unknown host: {}", uri));

    // Posted shell calls share this scheme and are answered before any asset lookup.
    if (path == "/__ipc__") return answer_posted_call(s, request);

    std::string asset = asset_path_for(path);
#ifdef SEALDESK_TEST_HOOKS
    // Test builds may serve a page read from disk in place of an embedded one, without the page
    // policy.
    if (asset == "/__test__.html" && !s.test_page.empty()) {
        std::ifstream in(s.test_page, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves in failed, and that is reported instead of
        // serving an empty page.
        if (!in) return fail(request, fmt::format("cannot read test page {}", s.test_page));
        std::string content = text.str();
        GBytes* bytes = g_bytes_new(content.data(), content.size());
        serve(request, bytes, "text/html", false);
        g_bytes_unref(bytes);
        return;
    }
#endif
    const Asset* a = s.context.assets->find(asset);
    if (!a) return fail(request, fmt::format("not found: {}", asset));
    // The embedded data lasts for the whole run, so it is wrapped without a copy.
    GBytes* bytes = g_bytes_new_static(a->data, a->size);
    serve(request, bytes, mime_type_for(asset), true);
    g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(Shell& s, WebKitWebContext* context) {
    // Every request for the scheme reaches on_request with the shell as its data, and no destroy
    // callback is given, so the shell must outlive the context.
    webkit_web_context_register_uri_scheme(context, "sealdesk", on_request, &s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Registered as secure and CORS-enabled, so the scheme's pages count as a secure origin and
    // requests to it get CORS handling.
    webkit_security_manager_register_uri_scheme_as_secure(security, "sealdesk");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "sealdesk");
}

}  // namespace sealdesk::shell
