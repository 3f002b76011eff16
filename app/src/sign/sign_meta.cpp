#include "sign/sign_meta.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace sealdesk::sign {

namespace {

// Rounded once to the nearest float; a product beyond the float range becomes
// infinity, which the description then refuses to carry.
float to_float(double v) {
    constexpr double kBeyondFloat = 0x1.ffffffp127;  // halfway from FLT_MAX to 2^128
    if (std::fabs(v) < kBeyondFloat) return static_cast<float>(v);
    return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

}  // namespace

SignPosition to_sign_position(const SignatureBox& box, bool carry_alias) {
    SignPosition p;
    p.page = box.page;
    p.x_percent = box.x_percent;
    p.y_percent = box.y_percent;
    // Widened to double, multiplied, then rounded once to the nearest float.
    p.width = to_float(static_cast<double>(kPageWidthPt) * box.width_percent);
    p.height = to_float(static_cast<double>(kPageHeightPt) * box.height_percent);
    if (carry_alias) p.cert_alias = box.cert_alias;
    return p;
}

std::vector<SignPosition> boxes_to_positions(const std::vector<SignatureBox>& boxes, bool carry_alias) {
    std::vector<SignPosition> out;
    out.reserve(boxes.size());
    for (const auto& b : boxes) out.push_back(to_sign_position(b, carry_alias));
    return out;
}

namespace {

// The engine description has its own writing rules (none left out, floats at
// their own width), so it is written here from the record's field list rather
// than through the reply writer.
template <class F>
void write_float(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // fmt gives the shortest text that reads back as the same value at F's width.
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    out += s;
}

void write_text(std::string& out, const std::string& s) { out += json_io::dump(json_io::json(s)); }

template <class T>
void write_value(std::string& out, const T& v);

template <class T>
void write_object(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            (([&] {
                 const auto& val = rec.*(f.member);
                 using M = std::remove_cvref_t<decltype(val)>;
                 if constexpr (json_io::is_optional<M>::value) {
                     if (!val) return;
                 }
                 if (!first) out += ',';
                 first = false;
                 write_text(out, std::string(f.key));
                 out += ':';
                 write_value(out, val);
             }()),
             ...);
        },
        T::fields());
    out += '}';
}

template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (json_io::Record<T>) {
        write_object(out, v);
    } else if constexpr (json_io::is_optional<T>::value) {
        write_value(out, *v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        write_text(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        write_float(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        out += fmt::format("{}", v);
    } else if constexpr (json_io::is_vector<T>::value) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            write_value(out, v[i]);
        }
        out += ']';
    } else if constexpr (std::is_same_v<T, TextMap>) {
        out += '{';
        bool first = true;
        for (const auto& [k, val] : v) {
            if (!first) out += ',';
            first = false;
            write_text(out, k);
            out += ':';
            write_text(out, val);
        }
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "no writing rule for this type");
    }
}

}  // namespace

std::expected<std::string, std::string> encode_sign_meta(const SignMeta& meta) {
    // JSON has no infinity: such a size would reach the engine as null.
    for (const auto& p : meta.positions)
        if (!std::isfinite(p.width) || !std::isfinite(p.height))
            return std::unexpected(fmt::format("the box size on page {} is beyond the 32-bit float range", p.page));
    std::string out;
    write_value(out, meta);
    return out;
}

}  // namespace sealdesk::sign
