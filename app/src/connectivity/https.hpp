#pragma once
// The HTTPS client set-up shared by the connectivity probe and the updater:
// both talk to the update server, and both always verify its certificate.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace sealdesk::https {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Where the update server lives. The shipped application keeps the built-in
// values; tests and the command host point it at a stand-in server whose
// certificate authority they name in `ca_file`.
struct UpdateServer {
    std::string api_base;        // "https://" + host + "/fernway/api"
    std::string endpoint;        // the updater's check address, "{{current_version}}" filled in per call
    std::optional<std::string> ca_file;  // trusted in addition to nothing else; unset: the system store
    long probe_limit_ms = 8000;  // the probe's total limit per request
};

// The built-in values, from the build settings.
UpdateServer default_update_server();
// The values in force for this process (the built-in ones unless replaced).
UpdateServer update_server();
void set_update_server(UpdateServer server);

// curl_global_init, once per process.
void global_init();

// Switches on what every request to the update server needs: HTTPS only, the
// peer and host verified (against `ca_file` when it is set), no signals.
// Returns false when libcurl refused an option.
bool secure_defaults(CURL* h, const UpdateServer& server);

// libcurl's detailed text when it gave one, else the code's description.
std::string error_text(CURLcode rc, const char* errbuf);

}  // namespace sealdesk::https
