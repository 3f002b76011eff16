#pragma once
// What the pages of the main window may ask of the shell itself. The
// application's own commands are not listed here: every page of the window
// may call them, provided it is one of the application's own pages.
#include <string_view>

namespace sealdesk::shell {

// Where a call comes from: one of the application's own pages at the top of
// the window, or anything else.
enum class Origin { local, remote };

// The one origin the application's pages are served from.
inline constexpr std::string_view kAppOrigin = "sealdesk://localhost";

// A shell call ("plugin:" module "|" command) is allowed only when the grant
// names it for that window and origin.
bool shell_call_allowed(std::string_view call, std::string_view window_label, Origin origin);

// The opener's URL scope: http, https, mailto and tel, judged by the parsed scheme.
bool opener_url_allowed(std::string_view url);

// Whether the web view may go to this address: the application's own pages
// and the blank documents and blobs that they make themselves.
bool navigation_allowed(std::string_view url);

// Whether a navigation to this address is saved as a download instead: the
// data: links with which the pages hand a file to the user. They are never shown.
bool saved_as_download(std::string_view url);

// Whether an address is one of the application's own pages.
bool is_app_page(std::string_view url);

}  // namespace sealdesk::shell
