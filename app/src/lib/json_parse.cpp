#include "lib/json_parse.hpp"

#include "lib/utf8.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sealdesk::json_io {
namespace {

using json = nlohmann::ordered_json;

// Strings from this size on are worth taking over the caller's buffer.
constexpr std::size_t kTakeOverFrom = 64 * 1024;
// Objects with this many members find their keys by hash.
constexpr std::size_t kIndexFrom = 16;

// The first byte from p on that ends a run of plain string bytes: a quote, a
// backslash, a control character or a byte of a multi-byte sequence.
const char* plain_run_end(const char* p, const char* end) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes from 0x80 on count as negative, so below the space too.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    }
    return end;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller checked that they are there), or -1.
int hex4(const char* p) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(p[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

char* put_utf8(char* o, std::uint32_t cp) {
    if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *o++ = static_cast<char>(0xC0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return o;
}

// A checked string in the text: the bytes between its quotes.
struct RawString {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool escaped = false;
    std::size_t size() const { return end - begin; }
};

// Writes the value of a checked string to `out`, which may be the text's own
// buffer at or before the string: an escape never writes more bytes than it
// reads, so the output never overtakes the input.
std::size_t decode(const char* text, const RawString& raw, char* out) {
    const char* p = text + raw.begin;
    const char* const end = text + raw.end;
    if (!raw.escaped) {
        std::memmove(out, p, raw.size());
        return raw.size();
    }
    char* o = out;
    while (p < end) {
        const char* stop = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
        if (!stop) stop = end;
        std::memmove(o, p, static_cast<std::size_t>(stop - p));
        o += stop - p;
        p = stop;
        if (p == end) break;
        const char e = p[1];
        p += 2;
        switch (e) {
            case 'b': *o++ = '\b'; break;
            case 'f': *o++ = '\f'; break;
            case 'n': *o++ = '\n'; break;
            case 'r': *o++ = '\r'; break;
            case 't': *o++ = '\t'; break;
            case 'u': {
                std::uint32_t cp = static_cast<std::uint32_t>(hex4(p));
                p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<std::uint32_t>(hex4(p + 2));
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                o = put_utf8(o, cp);
                break;
            }
            default: *o++ = e; break;  // '"', '\\', '/'
        }
    }
    return static_cast<std::size_t>(o - out);
}

void fill(const char* text, const RawString& raw, std::string& out) {
    out.resize_and_overwrite(raw.size(), [&](char* d, std::size_t) { return decode(text, raw, d); });
}

locale_t c_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

class Parser {
public:
    Parser(std::string_view text, std::string* owner) : s_(text.data()), n_(text.size()), owner_(owner) {}

    std::expected<json, std::string> run() {
        json out;
        // A byte order mark may open the text.
        if (n_ >= 3 && std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) i_ = 3;
        if (!value(out, 0)) return std::unexpected(error_);
        skip_blanks();
        // As in the library's parser, a NUL byte ends the text (C strings).
        if (i_ != n_ && s_[i_] != '\0') {
            fail("unexpected text after the value");
            return std::unexpected(error_);
        }
        if (taken_) {
            // Last, as it overwrites the text: the string moves to the front of
            // its own buffer, which then becomes the value.
            const std::size_t size = decode(s_, taken_raw_, owner_->data());
            owner_->resize(size);
            *taken_ = std::move(*owner_);
        }
        return out;
    }

private:
    bool fail(std::string_view what) {
        error_ = fmt::format("{} at byte {}", what, i_);
        return false;
    }

    bool at(char c) const { return i_ < n_ && s_[i_] == c; }

    void skip_blanks() {
        while (i_ < n_ && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // The string that takes over the buffer is filled last; any other is filled now.
    void settle_taken() {
        if (taken_) fill(s_, taken_raw_, *taken_);
        taken_ = nullptr;
    }

    bool value(json& out, std::size_t depth) {
        skip_blanks();
        if (i_ >= n_) return fail("unexpected end of text");
        switch (s_[i_]) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': return string_value(out);
            case 't': return literal("true", out, json(true));
            case 'f': return literal("false", out, json(false));
            case 'n': return literal("null", out, json(nullptr));
            default: return number(out);
        }
    }

    bool object(json& out, std::size_t depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        ++i_;
        out = json::object();
        skip_blanks();
        if (at('}')) return ++i_, true;
        // Members in the order the text gives them. They gather here and move
        // into the object once complete: the object's own list copies its
        // members when it grows, which would move a string that taken_ points
        // at. Past a few members a key is found by hash, not by walking them.
        std::vector<std::pair<std::string, json>> members;
        std::unordered_map<std::string, std::size_t> index;
        for (;;) {
            skip_blanks();
            if (!at('"')) return fail("expected a key");
            RawString k;
            if (!scan_string(k)) return false;
            std::string key;
            fill(s_, k, key);
            skip_blanks();
            if (!at(':')) return fail("expected ':'");
            ++i_;
            std::size_t slot = members.size();
            if (members.size() < kIndexFrom) {
                for (std::size_t m = 0; m < members.size(); ++m)
                    if (members[m].first == key) slot = m;
            } else {
                if (index.empty())
                    for (std::size_t m = 0; m < members.size(); ++m) index.emplace(members[m].first, m);
                slot = index.try_emplace(key, members.size()).first->second;
            }
            if (slot == members.size()) {
                members.emplace_back(std::move(key), json());
            } else {
                // A repeated key: the last value counts, in the first one's place.
                settle_taken();
                members[slot].second = json();
            }
            if (!value(members[slot].second, depth + 1)) return false;
            skip_blanks();
            if (at(',')) { ++i_; continue; }
            if (at('}')) {
                ++i_;
                auto& object = *out.get_ptr<json::object_t*>();
                object.reserve(members.size());
                for (auto& [name, v] : members) object.emplace_back(std::move(name), std::move(v));
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool array(json& out, std::size_t depth) {
        if (depth >= kMaxDepth) return fail("nesting too deep");
        ++i_;
        out = json::array();
        auto& items = *out.get_ptr<json::array_t*>();
        skip_blanks();
        if (at(']')) return ++i_, true;
        for (;;) {
            // Moving a value keeps its string where it is, so taken_ stays valid.
            if (!value(items.emplace_back(), depth + 1)) return false;
            skip_blanks();
            if (at(',')) { ++i_; continue; }
            if (at(']')) return ++i_, true;
            return fail("expected ',' or ']'");
        }
    }

    bool string_value(json& out) {
        RawString raw;
        if (!scan_string(raw)) return false;
        out = std::string();
        std::string* target = out.get_ptr<std::string*>();
        if (owner_ && raw.size() >= kTakeOverFrom && (!taken_ || raw.size() > taken_raw_.size())) {
            settle_taken();
            taken_ = target;
            taken_raw_ = raw;
        } else {
            fill(s_, raw, *target);
        }
        return true;
    }

    // Checks the string at the opening quote and steps past its closing one.
    bool scan_string(RawString& raw) {
        ++i_;
        raw.begin = i_;
        for (;;) {
            i_ = static_cast<std::size_t>(plain_run_end(s_ + i_, s_ + n_) - s_);
            if (i_ >= n_) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                raw.end = i_++;
                return true;
            }
            if (c == '\\') {
                raw.escaped = true;
                if (!escape()) return false;
                continue;
            }
            if (c < 0x20) return fail("control character in string");
            auto [len, valid] = utf8::sequence_at({s_, n_}, i_);
            if (!valid) return fail("invalid UTF-8 in string");
            i_ += len;
        }
    }

    bool escape() {
        if (i_ + 1 >= n_) return fail("unterminated string");
        const char e = s_[i_ + 1];
        if (e != 'u') {
            if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return fail("invalid escape");
            i_ += 2;
            return true;
        }
        if (n_ - i_ < 6) return fail("invalid \\u escape");
        const int cp = hex4(s_ + i_ + 2);
        if (cp < 0) return fail("invalid \\u escape");
        i_ += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("low surrogate without a high one");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const int low = n_ - i_ >= 6 && s_[i_] == '\\' && s_[i_ + 1] == 'u' ? hex4(s_ + i_ + 2) : -1;
            if (low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without a low one");
            i_ += 6;
        }
        return true;
    }

    bool literal(std::string_view word, json& out, json v) {
        if (std::string_view(s_ + i_, std::min(word.size(), n_ - i_)) != word) return fail("invalid literal");
        i_ += word.size();
        out = std::move(v);
        return true;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    bool number(json& out) {
        const std::size_t start = i_;
        const bool negative = at('-');
        if (negative) ++i_;
        if (at('0')) ++i_;
        else if (i_ >= n_ || s_[i_] < '1' || s_[i_] > '9' || !digits()) return fail("unexpected character");
        bool integral = true;
        if (at('.')) {
            ++i_;
            if (!digits()) return fail("invalid number");
            integral = false;
        }
        if (at('e') || at('E')) {
            ++i_;
            if (at('+') || at('-')) ++i_;
            if (!digits()) return fail("invalid number");
            integral = false;
        }
        const char* first = s_ + start;
        const char* last = s_ + i_;
        // Integers that fit are kept as integers; larger ones become floating point.
        if (integral && negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) return out = v, true;
        } else if (integral) {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) return out = v, true;
        }
        // strtod needs a terminated text; in the C locale, as '.' is the point whatever the user's locale.
        const std::string token(first, last);
        const double v = strtod_l(token.c_str(), nullptr, c_locale());
        if (!std::isfinite(v)) return fail("number out of range");
        out = v;
        return true;
    }

    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::string* owner_;
    std::string error_;
    std::string* taken_ = nullptr;  // the string that gets the owner's buffer
    RawString taken_raw_;
};

}  // namespace

std::expected<nlohmann::ordered_json, std::string> parse(std::string_view text) { return Parser(text, nullptr).run(); }

std::expected<nlohmann::ordered_json, std::string> parse(std::string&& text) { return Parser(text, &text).run(); }

}  // namespace sealdesk::json_io
