/*
 * Parses the program's version string and assembles the application context. The context holds
 * fixed window settings, the parsed version, and the compiled-in shell scripts and icons. A bad
 * version or any missing script or icon makes the whole build fail with a message, instead of
 * giving a partial context.
 */
#include "shell/context.hpp"

#include <fmt/format.h>

#include <charconv>

namespace sealdesk::shell {

std::expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (size_t i = 0; i < 3; ++i) {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
        // A number of several digits that starts with 0 is refused, but a lone 0 passes. A number
        // too big for int makes from_chars report an error and is refused.
        bool leading_zero = rest.size() > 1 && rest[0] == '0' && end > rest.data() + 1;
        if (ec != std::errc{} || end == rest.data() || leading_zero || *parts[i] < 0)
            return std::unexpected(fmt::format("invalid version \"{}\"", text));
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
        if (i < 2) {
            if (rest.empty() || rest.front() != '.') return std::unexpected(fmt::format("invalid version \"{}\"", text));
            rest.remove_prefix(1);
        }
    }
    if (!rest.empty() && rest.front() != '-' && rest.front() != '+')
        return std::unexpected(fmt::format("invalid version \"{}\"", text));
    return v;
}

std::expected<AppContext, std::string> build_app_context(const AssetTable& assets) {
    AppContext c;
    c.product_name = "Corvane Sealdesk Offline";
    c.identifier = "com.corvane.sealdesk.offline";
    c.version = SEALDESK_VERSION;

    c.window.label = "main";
    c.window.start_page = "index.html";
    c.window.title = "Corvane Sealdesk \u2014 Offline";
    c.window.width = 1280;
    c.window.height = 800;
    c.window.min_width = 1024;
    c.window.min_height = 700;

    c.assets = &assets;

    // The package information needs the numeric version, so a version that fails to parse stops
    // the context here.
    auto version = parse_version(c.version);
    if (!version) return std::unexpected(version.error());
    c.package = PackageInfo{"Corvane Sealdesk Offline", *version, "Corvane", "Corvane Sealdesk Offline Edition",
                            "sealdesk-offline"};

    // The core interface first; each plugin script adds its namespace to it,
    // and the last one freezes the object before any page script runs.
    for (std::string_view name : {"/core.js", "/opener.js", "/process.js", "/updater.js", "/seal.js"}) {
        const Asset* s = shell_scripts().find(name);
        if (!s) return std::unexpected(fmt::format("missing shell script {}", name));
        // bytes() is a view over the compiled-in data.
        c.scripts.push_back(s->bytes());
    }
    for (std::string_view name : {"/16x16.png", "/32x32.png", "/128x128.png", "/128x128@2x.png"}) {
        // Every listed icon size must be present in the compiled table, or the context is not
        // built.
        const Asset* icon = app_icons().find(name);
        if (!icon) return std::unexpected(fmt::format("missing window icon {}", name));
        c.window_icons.push_back(icon->bytes());
    }
    return c;
}

}  // namespace sealdesk::shell
