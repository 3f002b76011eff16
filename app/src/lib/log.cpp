#include "lib/log.hpp"

#include "lib/utf8.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace sealdesk::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    int level;           // -1 off, else Level
};

struct State {
    std::once_flag once;
    std::vector<Directive> directives{{"", static_cast<int>(Level::info)}};
    std::shared_ptr<spdlog::logger> logger;
};

State& state() {
    // Never destroyed: detached threads (the engine's error output) may still
    // log while the process exits.
    static State* s = new State;
    return *s;
}

int parse_level(std::string_view s) {
    if (s == "off") return -1;
    if (s == "error") return 0;
    if (s == "warn") return 1;
    // The program writes no lines below info, so debug and trace read as info.
    if (s == "info" || s == "debug" || s == "trace") return 2;
    return -2;
}

std::vector<Directive> parse_filter(std::string_view text) {
    std::vector<Directive> out{{"", static_cast<int>(Level::info)}};
    bool default_set = false;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (int lv = parse_level(item); lv != -2) {
                out[0].level = lv;
                default_set = true;
            } else {
                out.push_back({std::string(item), static_cast<int>(Level::info)});  // bare target
            }
        } else if (int lv = parse_level(item.substr(eq + 1)); lv != -2) {
            out.push_back({std::string(item.substr(0, eq)), lv});
        }
    }
    (void)default_set;
    return out;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
    }
    return spdlog::level::info;
}

bool needs_escape(std::string_view text) {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c >= 0x7f) return true;
    return false;
}

// Log lines carry paths, titles and the engine's output as they came. A line
// feed would forge a line of its own and an escape sequence would drive the
// reader's terminal, so control characters (C0, DEL, C1) are written escaped,
// as in the debug form, and bytes that are not UTF-8 as \x{..}. A tab stays:
// it ends no line and drives no terminal, and stack traces are indented by it.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto [n, valid] = utf8::sequence_at(text, i);
            const auto next = static_cast<unsigned char>(i + 1 < text.size() ? text[i + 1] : 0);
            if (!valid) {
                for (size_t k = 0; k < n; ++k)
                    out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i + k]));
            } else if (c == 0xC2 && next < 0xA0) {
                out += fmt::format("\\u{{{:x}}}", next);  // C1 control
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += '\t'; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

}  // namespace

void init(std::string_view filter, std::string_view style) {
    auto& s = state();
    std::call_once(s.once, [&] {
        s.directives = parse_filter(filter.empty() ? "info" : filter);
        spdlog::color_mode mode = spdlog::color_mode::automatic;
        if (style == "always") mode = spdlog::color_mode::always;
        if (style == "never") mode = spdlog::color_mode::never;
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
        s.logger = std::make_shared<spdlog::logger>("sealdesk", sink);
        s.logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$] %v", spdlog::pattern_time_type::utc);
        s.logger->set_level(spdlog::level::info);
        s.logger->flush_on(spdlog::level::info);
    });
}

void init_from_env() {
    const char* f = std::getenv("SEALDESK_LOG");
    const char* st = std::getenv("SEALDESK_LOG_STYLE");
    init(f ? f : "info", st ? st : "auto");
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (!s.logger) return false;
    const Directive* best = &s.directives[0];
    for (const auto& d : s.directives) {
        if (d.target.empty()) continue;
        bool prefix = target.substr(0, d.target.size()) == d.target &&
                      (target.size() == d.target.size() || target.substr(d.target.size(), 2) == "::");
        if (prefix && d.target.size() >= best->target.size()) best = &d;
    }
    return best->level >= static_cast<int>(level);
}

void write(Level level, std::string_view target, std::string_view text) {
    auto& s = state();
    if (!s.logger) return;
    if (needs_escape(text)) s.logger->log(to_spd(level), "{}: {}", target, escape_controls(text));
    else s.logger->log(to_spd(level), "{}: {}", target, text);
}

}  // namespace sealdesk::log
