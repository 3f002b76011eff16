#pragma once
// Reading the JSON text of a call (a command line of sealdesk-cmd, a message
// of the window's bridge) into the tree that the argument readers take.
//
// The grammar is that of the JSON library's own parser: the same texts are
// accepted, numbers land in the same kinds (unsigned, signed, floating point),
// strings must be valid UTF-8. Objects keep their members in the text's order;
// a repeated key keeps its last value, in the place of its first. Two things
// differ: strings are moved or copied whole, not built byte by byte (a signing
// call carries the whole document as base64), and nesting deeper than
// kMaxDepth is refused, so a hostile message cannot exhaust the stack of
// anything that walks the tree later.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace sealdesk::json_io {

inline constexpr std::size_t kMaxDepth = 512;

// The text, or why it is not JSON ("... at byte N").
std::expected<nlohmann::ordered_json, std::string> parse(std::string_view text);

// The same; the text's buffer becomes its longest string value (a document
// as base64) instead of being copied, so the call holds the document once.
std::expected<nlohmann::ordered_json, std::string> parse(std::string&& text);

}  // namespace sealdesk::json_io
