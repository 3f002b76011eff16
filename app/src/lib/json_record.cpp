#include "lib/json_record.hpp"

#include <fmt/format.h>

namespace sealdesk::json_io {

std::string describe_unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_float: {
            std::string s = fmt::format("{}", v.get<double>());
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        case json::value_t::string: return "string " + dump(json(v.get<std::string>()));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unexpected value";
    }
}

std::string invalid_type(const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

std::string invalid_value_int(const json& v, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

namespace {

// Bytes of a UTF-8 sequence starting at s[i]: {length, valid}. An invalid
// sequence covers its lead byte and the continuation bytes that still fit
// (the maximal subpart), so a cut character becomes one U+FFFD.
std::pair<size_t, bool> utf8_sequence(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (c > 0xF4 || n == 0) return {1, false};
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c == 0xE0) lo = 0xA0;             // overlong
    if (c == 0xED) hi = 0x9F;             // surrogates
    if (c == 0xF0) lo = 0x90;             // overlong
    if (c == 0xF4) hi = 0x8F;             // beyond U+10FFFF
    for (size_t k = 1; k < n; ++k) {
        if (i + k >= s.size()) return {k, false};
        unsigned char d = b(i + k);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) return {k, false};
    }
    return {n, true};
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    size_t run = 0;  // start of the bytes copied as they are
    size_t i = 0;
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') { ++i; continue; }
        if (c >= 0x80) {
            auto [n, valid] = utf8_sequence(s, i);
            if (valid) { i += n; continue; }
            flush();
            out += "\xEF\xBF\xBD";
            run = i += n;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{:04x}", c);
        }
        run = ++i;
    }
    flush();
    out += '"';
}

std::string dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace sealdesk::json_io
