/*
 * Decides what the pages may reach: shell calls are checked by exact match against a fixed grant
 * for one window and origin, opener URLs by a hand-written scheme parser, and navigations by
 * case-insensitive prefix checks against the application's own origin. No function here keeps any
 * state.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>

namespace sealdesk::shell {
namespace {

// The default sets of the event, opener, process and updater plugins, granted
// to the window "main" for its local pages and nothing else. The opener's
// open_path is deliberately absent.
constexpr std::string_view kMainWindow = "main";
constexpr std::array<std::string_view, 12> kGranted{
    "plugin:event|emit",         "plugin:event|emit_to",       "plugin:event|listen",
    "plugin:event|unlisten",     "plugin:opener|open_url",     "plugin:opener|reveal_item_in_dir",
    "plugin:process|exit",       "plugin:process|restart",     "plugin:updater|check",
    "plugin:updater|download",   "plugin:updater|download_and_install", "plugin:updater|install",
};

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; lower-cased.
std::optional<std::string> parse_scheme(std::string_view url) {
    // With no colon, or a colon in first place, there is no scheme: "example" and ":x" both fail.
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        unsigned char c = url[i];
        // The first character must be a letter, and later ones may also be digits, '+', '-' or
        // '.'. So "h2:" passes and "2h:" does not.
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme += static_cast<char>(std::tolower(c));
    }
    return scheme;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Only s is lower-cased, so prefix must already be written in lower case.
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool shell_call_allowed(std::string_view call, std::string_view window_label, Origin origin) {
    if (origin != Origin::local || window_label != kMainWindow) return false;
    return std::find(kGranted.begin(), kGranted.end(), call) != kGranted.end();
}

bool opener_url_allowed(std::string_view url) {
    auto scheme = parse_scheme(url);
    if (!scheme) return false;
    // Something must follow the colon: "tel:" alone is refused and "tel:123" passes.
    if (*scheme == "mailto" || *scheme == "tel") return url.size() > scheme->size() + 1;
    if (*scheme == "http" || *scheme == "https") {
        // "http://*": an authority with a host must follow.
        auto rest = url.substr(scheme->size() + 1);
        if (!rest.starts_with("//")) return false;
        rest.remove_prefix(2);
        auto host_end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, host_end);
        auto at = authority.rfind('@');
        auto host = at == std::string_view::npos ? authority : authority.substr(at + 1);
        return !host.empty() && host.front() != ':';
    }
    return false;
}

bool is_app_page(std::string_view url) {
    // The origin must end right there: "sealdesk://localhost.evil/" is not ours.
    return starts_with_ci(url, "sealdesk://localhost/");
}

bool navigation_allowed(std::string_view url) {
    if (is_app_page(url)) return true;
    if (url == "about:blank" || url == "about:srcdoc") return true;
    return starts_with_ci(url, "blob:sealdesk://localhost/");
}

bool saved_as_download(std::string_view url) { return starts_with_ci(url, "data:"); }

}  // namespace sealdesk::shell
