/*
 * Builds the error texts for values of the wrong type or value, and writes strings and trees as
 * JSON text. Invalid UTF-8 becomes the replacement character rather than causing a failure.
 */
#include "lib/json_record.hpp"

#include "lib/utf8.hpp"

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
            // A float that prints without a point or exponent gets ".0", so 3.0 reads "3.0" and
            // not "3". The 'n' in the set keeps "inf" and "nan" as they are.
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return fmt::format("floating point `{}`", s);
        }
        // The string is shown as JSON text, quoted and escaped, through dump.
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

void append_string(std::string& out, std::string_view s) {
    out += '"';
    size_t run = 0;  // start of the bytes copied as they are
    size_t i = 0;
    // Copies the pending run of unescaped bytes, from `run` up to `i`, in one append.
    auto flush = [&] { out.append(s.data() + run, i - run); };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') { ++i; continue; }
        if (c >= 0x80) {
            auto [n, valid] = utf8::sequence_at(s, i);
            if (valid) { i += n; continue; }
            // An invalid sequence ends the run and is written as U+FFFD. Its `n` bytes are
            // skipped, and the next run starts after them.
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

// Compact output with no indentation. Non-ASCII text is kept as UTF-8, and invalid UTF-8 is
// replaced rather than thrown on.
std::string dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace sealdesk::json_io
