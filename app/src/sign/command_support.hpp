#pragma once
// Small helpers shared by the signing command files.
#include "sign/engine_client.hpp"
#include "sign/sign_meta.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::sign {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_text(const std::vector<std::uint8_t>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// A signed document starts with the PDF header. An empty body, a 204 or a
// page of text sent with a 2xx status must never be saved as a signed file:
// the reason why not, or none for a PDF.
inline std::optional<std::string> not_a_pdf(const std::vector<std::uint8_t>& body) {
    if (body.empty()) return "the engine's answer is empty, not a signed PDF";
    if (!as_text(body).starts_with("%PDF-")) return "the engine's answer is not a PDF";
    return std::nullopt;
}

// The text of an engine answer outside 200..299: its status with the reason
// phrase, then the engine's own words. The pages put "Signing failed: " before
// every failure, so a body that already starts so loses that start.
inline std::string engine_refusal_text(long status, std::string body) {
    constexpr std::string_view kPagePrefix = "Signing failed: ";
    while (body.starts_with(kPagePrefix)) body.erase(0, kPagePrefix.size());
    return fmt::format("Java error {}: {}", status_with_reason(status), body);
}

// Frees a buffer's memory now rather than when the command returns: a
// document may be hundreds of megabytes and is held in several forms.
template <class T>
void release(T& buffer) {
    T().swap(buffer);
}

// The description fields that every signing request carries alike, with the
// commands' defaults for what the page left out. Placement is by boxes; the
// single-document command adds its own placement and search keys.
template <class Request>
SignMeta box_sign_meta(const Request& req, bool carry_alias) {
    SignMeta meta;
    meta.mode = req.mode;
    meta.placement_mode = "custom";
    meta.positions = boxes_to_positions(req.boxes, carry_alias);
    meta.document_name = req.doc_title.value_or("document");
    meta.show_verified_badge = req.show_verified_badge.value_or(true);
    meta.appearance_style = req.appearance_style.value_or("corvane");
    meta.reason = req.reason;
    meta.location = req.location;
    meta.custom_fields = req.custom_fields;
    return meta;
}

}  // namespace sealdesk::sign
