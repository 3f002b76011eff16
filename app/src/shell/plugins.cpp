// The shell calls that the grant lets the pages make: events, the opener and
// the process. The grant has been checked before a call gets here.
#include "shell/shell_state.hpp"

#include "platform/process.hpp"
#include "platform/opener.hpp"

#include <fmt/format.h>

#include <limits>

namespace sealdesk::shell {
namespace {

using json_io::json;

std::expected<std::string, std::string> text_arg(const json& args, std::string_view call, const char* key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || !it->is_string())
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected a string", key, call));
    return it->get<std::string>();
}

void quit(Shell& s, int code) {
    s.exit_code = code;
    gtk_main_quit();
}

void exit_app(Shell& s, const json& args, Reply reply) {
    int code = 0;
    if (auto it = args.find("code"); it != args.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < std::numeric_limits<int>::min() ||
            it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
            reply.reject("invalid args `code` for command `exit`: expected a 32-bit integer");
            return;
        }
        code = static_cast<int>(it->get<std::int64_t>());
    }
    // Nothing may be left holding the engine's port when the process ends.
    if (s.hooks.before_exit) s.hooks.before_exit();
    reply.resolve("null");
    quit(s, code);
}

void restart_app(Shell& s, Reply reply) {
    // The engine goes first, so the new instance's engine finds its port free.
    if (s.hooks.before_exit) s.hooks.before_exit();
    // After an update, the version now current starts instead of this one.
    if (auto started = platform::start_new_instance(s.relaunch_program); !started) {
        std::string text = fmt::format("Failed to restart: {}", started.error());
        if (s.roll_back_update) {
            text += "; " + s.roll_back_update();
            s.roll_back_update = nullptr;
            s.relaunch_program.reset();
        }
        // This window stays: it gets its engine back.
        if (s.hooks.after_failed_restart) s.hooks.after_failed_restart();
        reply.reject(text);
        return;
    }
    reply.resolve("null");
    quit(s, 0);
}

}  // namespace

bool open_in_system(std::string_view url) {
    if (!opener_url_allowed(url)) return false;
    return platform::open_url(url).has_value();
}

void run_shell_call(Shell& s, const std::string& call, const json& args, Reply reply) {
    if (call == "plugin:event|listen") {
        if (auto event = text_arg(args, call, "event"); !event) return reply.reject(event.error());
        reply.resolve(std::to_string(s.next_listener++));
    } else if (call == "plugin:event|unlisten") {
        reply.resolve("null");
    } else if (s.hooks.opener && call == "plugin:opener|open_url") {
        auto url = text_arg(args, call, "url");
        if (!url) return reply.reject(url.error());
        if (!opener_url_allowed(*url)) return reply.reject(fmt::format("Not allowed to open url {}", *url));
        if (auto opened = platform::open_url(*url); !opened) return reply.reject(opened.error());
        reply.resolve("null");
    } else if (s.hooks.opener && call == "plugin:opener|reveal_item_in_dir") {
        auto path = text_arg(args, call, "path");
        if (!path) return reply.reject(path.error());
        if (auto shown = platform::reveal_in_folder(*path); !shown) return reply.reject(shown.error());
        reply.resolve("null");
    } else if (s.hooks.process && call == "plugin:process|exit") {
        exit_app(s, args, std::move(reply));
    } else if (s.hooks.process && call == "plugin:process|restart") {
        restart_app(s, std::move(reply));
    } else if (s.hooks.updater && call.starts_with("plugin:updater|")) {
        run_updater_call(s, call, args, std::move(reply));
    } else {
        reply.reject(fmt::format("{} is not available", call));
    }
}

}  // namespace sealdesk::shell
