/*
 * Renders texts, optional texts and lists of texts in their quoted, escaped debug form, and turns
 * a secret into a short fingerprint for log lines.
 */
#include "lib/debug_text.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace sealdesk {

std::string debug_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string debug_text(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_text(*s) + ")" : "None";
}

std::string debug_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(list[i]);
    }
    return out + "]";
}

std::string fingerprint(std::string_view secret) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    // Only the first four bytes of the digest are used, each written as two hex digits.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace sealdesk
