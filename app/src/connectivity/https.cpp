/*
 * Keeps the process-wide update-server settings behind a mutex and applies the shared libcurl
 * options. Readers get copies from update_server, and set_update_server replaces the whole value
 * at once.
 */
#include "connectivity/https.hpp"

#include <mutex>

namespace sealdesk::https {
namespace {

std::mutex server_mutex;

// The function-local static is built on first use from the built-in values; every access goes
// through server_mutex.
UpdateServer& server_slot() {
    static UpdateServer s = default_update_server();
    return s;
}

}  // namespace

UpdateServer default_update_server() {
    UpdateServer s;
    // SEALDESK_UPDATE_HOST is a build-time string literal joined to the neighbouring literals.
    s.api_base = "https://" SEALDESK_UPDATE_HOST "/fernway/api";
    s.endpoint = "https://" SEALDESK_UPDATE_HOST "/fernway/api/check_update.php?current_version={{current_version}}";
    return s;
}

UpdateServer update_server() {
    std::lock_guard lk(server_mutex);
    return server_slot();
}

void set_update_server(UpdateServer server) {
    std::lock_guard lk(server_mutex);
    server_slot() = std::move(server);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool secure_defaults(CURL* h, const UpdateServer& server) {
    bool ok = true;
    // Tries every option even after one fails; the result is false if any option was refused.
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
    if (server.ca_file) {
        // A test authority replaces the system store rather than joining it.
        set(curl_easy_setopt(h, CURLOPT_CAINFO, server.ca_file->c_str()));
        set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
    }
    return ok;
}

std::string error_text(CURLcode rc, const char* errbuf) {
    // A null or empty buffer falls back to libcurl's generic description of rc.
    if (errbuf && *errbuf) return errbuf;
    return curl_easy_strerror(rc);
}

}  // namespace sealdesk::https
