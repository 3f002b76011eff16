#pragma once
// The application context: everything the shell needs before it can open the
// application, fixed at build time and built once per run.
#include "shell/assets.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::shell {

struct Version {
    int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label;
    std::string start_page;  // path of the embedded page
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool centered = true;
    bool resizable = true;
    bool zoom_hotkeys = false;
    bool file_drops = true;
    // Painted before the first page is: the start page's own background.
    std::string background = "#0a0f0a";
};

struct AppContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    PackageInfo package;
    WindowConfig window;
    const AssetTable* assets = nullptr;
    // The page-side scripts that make up the shell global object, in the order
    // they run in every page.
    std::vector<std::string_view> scripts;
    // The default window icon, as PNG images of one artwork, smallest first.
    std::vector<std::string_view> window_icons;
};

// Fails only when the fixed values do not hold together (a version that is not
// a semantic version, a missing shell script).
std::expected<AppContext, std::string> build_app_context(const AssetTable& assets);

// "1.2.3" with optional pre-release or build suffixes.
std::expected<Version, std::string> parse_version(std::string_view text);

}  // namespace sealdesk::shell
