#pragma once
// The Content-Security-Policy of every embedded page: scripts, workers and
// connections only from our own scheme, no frames at all (the pages have
// none; WebKit lets a same-origin blob: frame pass 'self', and a data: or
// blob: frame could start a download), the inline styles the pages set, and
// data:/blob: only for pictures and fonts that pages and pdf.js draw.
// The browser tests' host reads the text from here.
#include <string_view>

namespace sealdesk::shell {

inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; worker-src 'self'; frame-src 'none'; object-src 'none'; "
    "base-uri 'self'; form-action 'self'";

}  // namespace sealdesk::shell
