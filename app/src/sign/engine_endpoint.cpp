// Where the engine listens and how long each call may take: the settings, each endpoint's path and URL.
#include "sign/engine_endpoint.hpp"

#include "sign/engine_client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

namespace sealdesk::sign {
namespace {

// Guards the one settings slot: readers get a copy under this lock, so a call keeps the settings
// it started with even if set_engine_endpoint replaces them meanwhile.
std::mutex settings_mutex;

EngineEndpoint& settings_slot() {
    static EngineEndpoint s;
    return s;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Keeps unreserved characters and writes every other byte as % and two uppercase hex digits, so "a
// b&c" becomes "a%20b%26c"; each byte of a multi-byte UTF-8 character is encoded on its own.
std::string percent_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_unreserved(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::chrono::milliseconds EngineEndpoint::time_limit(Endpoint e) const {
    switch (e) {
        case Endpoint::sign: return sign;
        case Endpoint::sign_multi: return sign_multi;
        case Endpoint::session_start: return session_start;
        case Endpoint::session_sign: return session_sign;
        case Endpoint::session_end: return session_end;
        case Endpoint::certificates: return certificates;
    }
    // Reached only for a value outside the enumerators, since every one returns above.
    return sign;
}

EngineEndpoint engine_endpoint() {
    std::lock_guard lk(settings_mutex);
    return settings_slot();
}

void set_engine_endpoint(EngineEndpoint settings) {
    std::lock_guard lk(settings_mutex);
    settings_slot() = std::move(settings);
}

std::string_view endpoint_path(Endpoint e) {
    switch (e) {
        case Endpoint::sign: return "/sign";
        case Endpoint::sign_multi: return "/sign/multi";
        case Endpoint::session_start: return "/session/start";
        case Endpoint::session_sign: return "/session/sign";
        case Endpoint::session_end: return "/session/end";
        case Endpoint::certificates: return "/certificates";
    }
    return "/";
}

std::string endpoint_url(const EngineEndpoint& settings, Endpoint e, const std::optional<std::string>& token) {
    std::string url = settings.base_url + std::string(endpoint_path(e));
    if (token) url += "?token=" + percent_encode(*token);
    return url;
}

std::optional<int> url_port(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == url.size()) return std::nullopt;
    int port = 0;
    for (char c : url.substr(colon + 1)) {
        // Checking before each multiply keeps the value at most 655359, so the int cannot overflow
        // on a long digit run.
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    // Catches a last digit that pushed past 65535, and "0" or "00".
    if (port == 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace sealdesk::sign
