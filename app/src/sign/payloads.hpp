#pragma once
// Documents as the pages send them: a data URL's prefix stripped, then strict base64 decoded.
#include <expected>
#include <string>
#include <string_view>

namespace sealdesk::sign {

// Everything up to and including the first "base64," dropped, Unicode white
// space trimmed at both ends.
std::string_view strip_data_url_view(std::string_view text);
inline std::string strip_data_url_prefix(std::string_view text) { return std::string(strip_data_url_view(text)); }

// Strict standard base64 (canonical padding, zero trailing bits) after the
// prefix is stripped; failure "base64 decode failed: {}".
std::expected<std::string, std::string> decode_base64_payload(std::string_view text);
// The same, decoded into the text's own buffer: a document is held once, not twice.
std::expected<std::string, std::string> decode_base64_payload(std::string&& text);

}  // namespace sealdesk::sign
