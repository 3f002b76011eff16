#pragma once
// The engine's description of one signing request (the "meta" part of the
// form) and the conversion of page boxes into engine positions.
#include "sign/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sealdesk::sign {

// One signature place: position in fractions of the page, size in points.
struct SignPosition {
    uint32_t page = 0;
    double x_percent = 0;
    double y_percent = 0;
    float width = 0;   // against a page 595 points wide
    float height = 0;  // against a page 842 points high
    std::optional<std::string> cert_alias;  // the signer chosen for the box; none: the default one

    static constexpr std::string_view record_name = "SignPosition";
    static constexpr auto fields() {
        return std::tuple{field("page", &SignPosition::page),         field("x_percent", &SignPosition::x_percent),
                          field("y_percent", &SignPosition::y_percent), field("width", &SignPosition::width),
                          field("height", &SignPosition::height),     field("cert_alias", &SignPosition::cert_alias)};
    }
};

// Written in this order; a none field is left out of the text, never null.
struct SignMeta {
    std::string mode;
    std::string image_base64;  // base64 without its data-URL prefix; "" for none
    std::string placement_mode;
    std::vector<SignPosition> positions;
    std::string document_name;
    bool show_verified_badge = true;
    std::string appearance_style;
    std::optional<std::string> reason;
    std::optional<std::string> location;
    std::optional<std::string> search_text;
    std::optional<std::string> search_direction;
    std::optional<int32_t> search_gap;
    std::optional<int32_t> search_width;
    std::optional<int32_t> search_height;
    std::optional<TextMap> custom_fields;

    static constexpr std::string_view record_name = "SignMeta";
    static constexpr auto fields() {
        return std::tuple{field("mode", &SignMeta::mode),
                          field("image_base64", &SignMeta::image_base64),
                          field("placement_mode", &SignMeta::placement_mode),
                          field("positions", &SignMeta::positions),
                          field("document_name", &SignMeta::document_name),
                          field("show_verified_badge", &SignMeta::show_verified_badge),
                          field("appearance_style", &SignMeta::appearance_style),
                          field("reason", &SignMeta::reason),
                          field("location", &SignMeta::location),
                          field("search_text", &SignMeta::search_text),
                          field("search_direction", &SignMeta::search_direction),
                          field("search_gap", &SignMeta::search_gap),
                          field("search_width", &SignMeta::search_width),
                          field("search_height", &SignMeta::search_height),
                          field("custom_fields", &SignMeta::custom_fields)};
    }
};

// Every page is taken as A4 (595 x 842 points); the box's page size is ignored.
inline constexpr float kPageWidthPt = 595.0f;
inline constexpr float kPageHeightPt = 842.0f;

// One box to one position; the alias is copied only when `carry_alias`.
SignPosition to_sign_position(const SignatureBox& box, bool carry_alias);
// The whole list, in order, one position per box.
std::vector<SignPosition> boxes_to_positions(const std::vector<SignatureBox>& boxes, bool carry_alias);

// Compact JSON text of the description. 32-bit floats come out in their
// shortest form at 32-bit width (67.36), whole numbers as 1.0, non-finite
// values as null. Callers report an error as "JSON serialize failed: {}".
std::expected<std::string, std::string> encode_sign_meta(const SignMeta& meta);

}  // namespace sealdesk::sign
