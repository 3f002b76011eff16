/*
 * Finds the user's home, data, documents and download folders and the running executable.
 * Environment variables come first and must be absolute; the fallbacks lie under the home folder,
 * which itself falls back to the passwd entry. The documents and download folders are parsed from
 * user-dirs.dirs in the config home at each call. Each function returns nullopt rather than an
 * error.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace sealdesk::platform {
namespace {

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;  // the XDG rule: relative values are ignored
    return p;
}

std::optional<fs::path> config_home() {
    if (auto p = env_path("XDG_CONFIG_HOME")) return p;
    if (auto h = home_dir()) return *h / ".config";
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto p = env_path("HOME")) return p;
    // Used when HOME is unset, empty or relative; an empty home field in the passwd entry counts
    // as none.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> user_data_dir() {
    if (auto p = env_path("XDG_DATA_HOME")) return p;
    if (auto h = home_dir()) return *h / ".local" / "share";
    return std::nullopt;
}

namespace {

// One entry of user-dirs.dirs, e.g. XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<fs::path> xdg_user_dir(std::string_view key) {
    auto cfg = config_home();
    if (!cfg) return std::nullopt;
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        auto start = line.find_first_not_of(" \t");
        // The key includes its "=", so "XDG_DOCUMENTS_DIR=" cannot match a longer key with the
        // same prefix. Leading blanks are skipped, comment lines never match, and the first
        // matching line wins.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        // Quotes are removed only when the value both starts and ends with one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash keeps the next character as it is; a lone backslash at the end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) { out += value[++i]; continue; }
            out += value[i];
        }
        // "$HOME/Documents" becomes the home folder followed by "/Documents"; any value not
        // starting with "$HOME" must already be absolute.
        if (out.rfind("$HOME", 0) == 0) {
            auto h = home_dir();
            if (!h) return std::nullopt;
            out = h->string() + out.substr(5);
        } else if (out.empty() || out.front() != '/') {
            return std::nullopt;
        }
        fs::path p(out);
        // An entry equal to the home folder means the user disabled it.
        if (auto h = home_dir(); h && p.lexically_normal() == h->lexically_normal()) return std::nullopt;
        return p;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> documents_dir() { return xdg_user_dir("XDG_DOCUMENTS_DIR="); }

std::optional<fs::path> downloads_dir() { return xdg_user_dir("XDG_DOWNLOAD_DIR="); }

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // Fails, giving nullopt, where /proc is not mounted.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

std::optional<fs::path> executable_dir() {
    auto exe = executable_path();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

}  // namespace sealdesk::platform
