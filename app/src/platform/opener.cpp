#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace sealdesk::platform {
namespace {

std::expected<void, std::string> run_xdg_open(std::string target) {
    SpawnOptions o;
    o.program = "xdg-open";
    o.args = {std::move(target)};
    o.stdin_mode = Stream::null;
    o.stdout_mode = Stream::null;
    return spawn_detached(o);
}

}  // namespace

std::expected<void, std::string> open_with_default_app(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path contains a NUL character"));
    // xdg-open knows no "--": a relative path that starts with "-" is made
    // explicit so it can never read as an option.
    std::string arg(path);
    if (arg.starts_with('-')) arg.insert(0, "./");
    return run_xdg_open(std::move(arg));
}

std::expected<void, std::string> open_url(std::string_view url) {
    if (url.empty() || url.front() == '-') return std::unexpected(std::string("not a URL"));
    return run_xdg_open(std::string(url));
}

std::expected<void, std::string> reveal_in_folder(const fs::path& item) {
    if (item.empty()) return std::unexpected(std::string("empty path"));
    // Absolute, so the folder never reads as an option.
    return run_xdg_open(fs::absolute(item).parent_path().string());
}

}  // namespace sealdesk::platform
