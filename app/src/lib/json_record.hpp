#pragma once
// The one JSON layer for records. A record is a plain struct that lists its
// fields once:
//
//   struct SignatureBox {
//       uint32_t page;
//       ...
//       std::optional<std::string> cert_alias;
//       static constexpr std::string_view record_name = "SignatureBox";
//       static constexpr size_t min_array_len = 7;  // optional; default: all fields
//       static constexpr auto fields() {
//           return std::tuple{field("page", &SignatureBox::page), ...};
//       }
//   };
//
// `read<T>(value)` applies the shared reading rules (object or array form,
// fields taken in the sorted order of their keys, the first failure reported, required fields
// checked in declaration order, kinds from the member types: std::optional
// marks an optional field) and `to_json(value)` writes in declaration order
// with every key present and none written as null.
#include "lib/base64.hpp"
#include "platform/memory.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace sealdesk::json_io {

// The tree of a call's arguments keeps each object's members in the order
// the text gave them; records still read their fields by sorted key.
using json = nlohmann::ordered_json;
using ojson = nlohmann::ordered_json;

// Texts by key, in the order the JSON text gave them; keys are unique.
struct TextEntries : std::vector<std::pair<std::string, std::string>> {
    using vector::vector;
};
using Result = std::expected<void, std::string>;

// Bytes that a reply carries as a base64 string (a signed document): their
// text is written straight into the reply, never held on its own.
struct Base64Bytes {
    std::vector<std::uint8_t> bytes;
};

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member};
}

template <class T>
concept Record = requires { T::fields(); T::record_name; };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

// What a JSON value is, as the failure messages name it.
std::string describe_unexpected(const json& v);
std::string invalid_type(const json& v, std::string_view expected);
std::string invalid_value_int(const json& v, std::string_view expected);

// Integers must be written without fraction or exponent.
template <class I>
std::expected<I, std::string> read_integer(const json& v, std::string_view expected) {
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(invalid_value_int(v, expected));
        return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
        auto s = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<I>) {
            if (s < 0) return std::unexpected(invalid_value_int(v, expected));
            if (static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(invalid_value_int(v, expected));
        } else {
            if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                s > static_cast<int64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(invalid_value_int(v, expected));
        }
        return static_cast<I>(s);
    }
    return std::unexpected(invalid_type(v, expected));
}

// A mutable value (the call's own arguments) gives up its texts instead of
// copying them: a signing request carries the whole document as base64.
template <class T, class J>
std::expected<T, std::string> read(J&& v);

template <class J>
constexpr bool can_move = !std::is_const_v<std::remove_reference_t<J>>;

template <Record T>
std::string record_text() {
    return "struct " + std::string(T::record_name);
}

template <Record T>
constexpr size_t field_count() {
    return std::tuple_size_v<decltype(T::fields())>;
}

template <Record T>
constexpr size_t min_array_len() {
    if constexpr (requires { T::min_array_len; }) return T::min_array_len;
    else return field_count<T>();
}

template <Record T, class J>
std::expected<T, std::string> read_record(J&& v) {
    T out{};
    constexpr auto fields = T::fields();
    if (v.is_object()) {
        constexpr size_t n = field_count<T>();
        bool seen[n > 0 ? n : 1] = {};
        // Fields in the sorted order of their keys, whatever order the text
        // gave them in: the first failure in that order is the one reported.
        // Unknown keys are skipped.
        constexpr auto by_key = [] {
            std::array<std::string_view, n> keys{};
            std::array<size_t, n> order{};
            [&]<size_t... I>(std::index_sequence<I...>) {
                ((keys[I] = std::get<I>(T::fields()).key, order[I] = I), ...);
            }(std::make_index_sequence<n>{});
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
            return order;
        }();
        for (size_t at : by_key) {
            std::string error;
            bool failed = false;
            [&]<size_t... I>(std::index_sequence<I...>) {
                (([&] {
                     if (I != at) return;
                     const auto& f = std::get<I>(fields);
                     auto it = v.find(std::string(f.key));
                     if (it == v.end()) return;
                     seen[I] = true;
                     using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                     auto r = read<M>(*it);  // same constness as v
                     if (!r) { error = std::move(r.error()); failed = true; return; }
                     out.*(f.member) = std::move(*r);
                 }()),
                 ...);
            }(std::make_index_sequence<n>{});
            if (failed) return std::unexpected(error);
        }
        std::string missing;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 const auto& f = std::get<I>(fields);
                 using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                 if (!is_optional<M>::value && !seen[I] && missing.empty())
                     missing = "missing field `" + std::string(f.key) + "`";
             }()),
             ...);
        }(std::make_index_sequence<n>{});
        if (!missing.empty()) return std::unexpected(missing);
        return out;
    }
    if (v.is_array()) {
        constexpr size_t n = field_count<T>();
        const size_t len = v.size();
        std::string error;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (([&] {
                 if (!error.empty()) return;
                 const auto& f = std::get<I>(fields);
                 using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                 if (I >= len) {
                     if (I < min_array_len<T>()) {
                         error = "invalid length " + std::to_string(len) + ", expected " + record_text<T>() + " with " +
                                 std::to_string(n) + " elements";
                     }
                     return;  // trailing optional field left off: none
                 }
                 auto r = read<M>(v[I]);
                 if (!r) { error = std::move(r.error()); return; }
                 out.*(f.member) = std::move(*r);
             }()),
             ...);
        }(std::make_index_sequence<n>{});
        if (!error.empty()) return std::unexpected(error);
        if (len > n) return std::unexpected("invalid length " + std::to_string(len) + ", expected fewer elements in array");
        return out;
    }
    return std::unexpected(invalid_type(v, record_text<T>()));
}

template <class T, class J>
std::expected<T, std::string> read(J&& v) {
    using std::unexpected;
    const json& c = v;
    if constexpr (Record<T>) {
        return read_record<T>(v);
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return T{};
        auto r = read<typename T::value_type>(v);
        if (!r) return unexpected(r.error());
        return T{std::move(*r)};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
        if constexpr (can_move<J>) return std::move(v.template get_ref<std::string&>());
        else return v.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) return unexpected(invalid_type(v, "a boolean"));
        return c.get<bool>();
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return read_integer<int32_t>(v, "i32");
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return read_integer<uint32_t>(v, "u32");
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return read_integer<int64_t>(v, "i64");
    } else if constexpr (std::is_same_v<T, double>) {
        if (!v.is_number()) return unexpected(invalid_type(v, "f64"));
        return c.get<double>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!v.is_number()) return unexpected(invalid_type(v, "f32"));
        if (v.is_number_float()) {
            // Beyond the largest float (rounding included) there is no 32-bit
            // value to give: the number is refused, not turned into infinity.
            constexpr double kBeyondFloat = 0x1.ffffffp127;  // halfway from FLT_MAX to 2^128
            const double d = c.get<double>();
            if (!(std::fabs(d) < kBeyondFloat)) return unexpected(invalid_value_int(v, "f32"));
            return static_cast<float>(d);
        }
        if (v.is_number_unsigned()) return static_cast<float>(c.get<uint64_t>());
        return static_cast<float>(c.get<int64_t>());
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
        T out;
        out.reserve(v.size());
        for (auto&& e : v) {
            auto r = read<typename T::value_type>(e);
            if (!r) return unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    } else if constexpr (std::is_same_v<T, TextEntries>) {
        if (!v.is_object()) return unexpected(invalid_type(v, "a map"));
        T out;
        out.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {  // the tree's keys are unique already
            if (!it.value().is_string()) return unexpected(invalid_type(it.value(), "a string"));
            out.emplace_back(it.key(), it.value().template get<std::string>());
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading rule for this type");
    }
}

// Writing: declaration order, every key present, none as null.
template <class T>
ojson to_json(const T& v) {
    if constexpr (Record<T>) {
        ojson out = ojson::object();
        std::apply([&](const auto&... f) { ((out[std::string(f.key)] = to_json(v.*(f.member))), ...); }, T::fields());
        return out;
    } else if constexpr (is_optional<T>::value) {
        return v ? to_json(*v) : ojson(nullptr);
    } else if constexpr (is_vector<T>::value) {
        ojson out = ojson::array();
        for (const auto& e : v) out.push_back(to_json(e));
        return out;
    } else if constexpr (std::is_same_v<T, TextEntries>) {
        ojson out = ojson::object();
        auto& members = out.get_ref<ojson::object_t&>();
        members.reserve(v.size());
        for (const auto& [k, val] : v) members.emplace_back(k, val);  // keys unique: no lookup per entry
        return out;
    } else if constexpr (std::is_same_v<T, Base64Bytes>) {
        return ojson(base64_encode(v.bytes));
    } else {
        return ojson(v);
    }
}

// Compact JSON text; invalid UTF-8 in texts is replaced, never thrown on.
std::string dump(const ojson& v);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, other characters as UTF-8, invalid UTF-8 replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);

// Writes straight into `out` by the same field lists as to_json: replies may
// carry a whole document as base64, so no intermediate tree is built.
template <class T>
void write_to(std::string& out, const T& v) {
    if constexpr (Record<T>) {
        out += '{';
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                ((out += first ? "\"" : ",\"", first = false, out += f.key, out += "\":", write_to(out, v.*(f.member))),
                 ...);
            },
            T::fields());
        out += '}';
    } else if constexpr (is_optional<T>::value) {
        if (v) write_to(out, *v);
        else out += "null";
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            write_to(out, v[i]);
        }
        out += ']';
    } else if constexpr (std::is_same_v<T, TextEntries>) {
        out += '{';
        bool first = true;
        for (const auto& [k, val] : v) {
            if (!first) out += ',';
            first = false;
            append_string(out, k);
            out += ':';
            append_string(out, val);
        }
        out += '}';
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, v);
    } else if constexpr (std::is_same_v<T, Base64Bytes>) {
        // Base64 needs no escapes.
        out += '"';
        base64_append(out, v.bytes);
        out += '"';
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else {
        out += dump(to_json(v));
    }
}

// About the written size (escapes aside), so the text is allocated once:
// fresh memory is costly to touch and a listing or a document runs to MBs.
template <class T>
size_t estimated_size(const T& v) {
    if constexpr (Record<T>) {
        size_t n = 2;
        std::apply([&](const auto&... f) { ((n += f.key.size() + 4 + estimated_size(v.*(f.member))), ...); },
                   T::fields());
        return n;
    } else if constexpr (is_optional<T>::value) {
        return v ? estimated_size(*v) : 4;
    } else if constexpr (is_vector<T>::value) {
        size_t n = 2;
        for (const auto& e : v) n += estimated_size(e) + 1;
        return n;
    } else if constexpr (std::is_same_v<T, TextEntries>) {
        size_t n = 2;
        for (const auto& [k, val] : v) n += k.size() + val.size() + 6;
        return n;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.size() + 2;
    } else if constexpr (std::is_same_v<T, Base64Bytes>) {
        return base64_size(v.bytes.size()) + 2;
    } else {
        return 20;
    }
}

template <class T>
std::string write(const T& v) {
    std::string out;
    out.reserve(std::max<size_t>(128, estimated_size(v) + 64));
    platform::advise_huge_pages(out.data(), out.capacity());
    write_to(out, v);
    return out;
}

}  // namespace sealdesk::json_io
