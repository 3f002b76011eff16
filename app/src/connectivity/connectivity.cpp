/*
 * Probes the update server with one HTTPS GET of its ping address and turns the outcome into a
 * ConnectivityResponse. The header callback records the status of each response head and aborts
 * the transfer once a final head has ended, and the body callback refuses any data. libcurl then
 * reports a write error, which the probe counts as a response received. A reply is online only for
 * a 2xx status; transport failures read "No internet", and other statuses read "Server returned"
 * with their phrase.
 */
#include "connectivity/connectivity.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>

#include <utility>

namespace sealdesk::connectivity {
namespace {

constexpr std::string_view kTarget = "sealdesk_offline_lib::connectivity";

// Filled by on_header through CURLOPT_HEADERDATA; it stays 0 until a status line is seen.
struct Head {
    long status = 0;
};

// Ends the transfer once a final response head is complete: the status is all
// the probe wants, so the body is never downloaded, whatever its size.
size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
    const size_t len = size * nitems;
    std::string_view line(data, len);
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives
    // 404, and "HTTP/2 200" gives 200.
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            long code = 0;
            for (char c : line.substr(sp + 1, 3)) code = code * 10 + (c - '0');
            static_cast<Head*>(arg)->status = code;
        }
    } else if ((line == "\r\n" || line == "\n") && static_cast<Head*>(arg)->status >= 200) {
        return 0;
    }
    return len;
}

// Accepting no bytes ends the transfer at the first body data.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

std::string status_text(long code) {
    static const std::pair<long, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
        {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [c, phrase] : phrases) {
        if (c == code) return fmt::format("{} {}", code, phrase);
    }
    // A code outside the table still shows its number, as in "599 <unknown status code>".
    return fmt::format("{} <unknown status code>", code);
}

ConnectivityResponse probe(const https::UpdateServer& server) {
    const std::string ping = server.api_base + "/ping.php";
    // libcurl's global set-up has to come before the first easy handle.
    https::global_init();
    https::CurlHandle h(curl_easy_init());
    if (!h) return {false, "HTTP client init failed: curl_easy_init failed"};

    char errbuf[CURL_ERROR_SIZE] = {};
    Head head;
    // ok stays false after the first refused option, though the remaining options are still tried.
    bool ok = https::secure_defaults(h.get(), server);
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf));
    set(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, server.probe_limit_ms));
    set(curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &head));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &refuse_body));
    // Reported as an init failure because the handle could not be prepared, whichever option was
    // refused.
    if (!ok) return {false, fmt::format("HTTP client init failed: {}", https::error_text(CURLE_FAILED_INIT, errbuf))};
    // An address curl cannot take is a request that got no response.
    if (auto rc = curl_easy_setopt(h.get(), CURLOPT_URL, ping.c_str()); rc != CURLE_OK)
        return {false, fmt::format("No internet: {}", https::error_text(rc, errbuf))};

    CURLcode rc = curl_easy_perform(h.get());
    // Stopping after the head is how the body is left unread, not a failure.
    const bool got_head = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && head.status >= 200);
    if (!got_head) return {false, fmt::format("No internet: {}", https::error_text(rc, errbuf))};
    // Redirects are not followed, so a 3xx ends here as, for example, "Server returned 301 Moved
    // Permanently".
    if (head.status >= 200 && head.status <= 299) return {true, "Connected"};
    return {false, fmt::format("Server returned {}", status_text(head.status))};
}

ConnectivityResponse check_internet() {
    // A copy of the settings in force, so a concurrent set_update_server cannot change them
    // mid-probe.
    const auto server = https::update_server();
    log::info(kTarget, "Checking internet: {}", server.api_base + "/ping.php");
    return probe(server);
}

}  // namespace sealdesk::connectivity
