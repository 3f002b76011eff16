/*
 * Looks up compiled-in files by path and maps a page's request path to the path those files are
 * stored under. It also picks the MIME type served for a path from its extension.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace sealdesk::shell {

const Asset* AssetTable::find(std::string_view path) const {
    // A linear scan with an exact, case-sensitive match. With duplicate paths the first entry
    // wins, and a miss gives null.
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i].path == path) return &files[i];
    }
    return nullptr;
}

std::string asset_path_for(std::string_view request_path) {
    // For example, "" and "/" give "/index.html", "app.js" gives "/app.js", and "/css/a.css" is
    // kept as it is.
    if (request_path.empty() || request_path == "/") return "/index.html";
    if (request_path.front() != '/') return "/" + std::string(request_path);
    return std::string(request_path);
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"js", "text/javascript"},  // module scripts need a JavaScript type
        {"mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
        {"pdf", "application/pdf"},
    }};
    // Only the last path segment is searched for a dot, so "/v1.2/README" has no extension and
    // falls back to octet-stream. "/img/Logo.PNG" yields "PNG", lowered to "png", which gives
    // image/png.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace sealdesk::shell
