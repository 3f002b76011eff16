// The engine description: box conversion against A4 and the exact JSON text.
#include "sign/sign_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace sealdesk::sign {
namespace {

// Builds a box on page 1. The page size defaults to 595 x 842 points, but the conversion ignores
// it, as the Letter case shows.
SignatureBox box(double x, double y, double w, double h, std::optional<std::string> alias = std::nullopt,
                 float page_w = 595, float page_h = 842) {
    return SignatureBox{1, x, y, w, h, page_w, page_h, std::move(alias)};
}

// What sign_pdf_with_image sends for a bare request.
SignMeta defaults() {
    // Only the keys every request carries are set here. Each case adds the optional fields it
    // checks, and unset optional fields must be left out of the text.
    SignMeta m;
    m.mode = "image_only";
    m.image_base64 = "iVBORw0K";
    m.placement_mode = "custom";
    m.document_name = "document";
    m.show_verified_badge = true;
    m.appearance_style = "corvane";
    return m;
}

struct GoldenCase {
    const char* what;
    SignMeta meta;
    const char* text;
};

TEST(SignMeta, GoldenTexts) {
    std::vector<GoldenCase> cases;
    {
        auto m = defaults();
        // Both sizes are scaled by A4: 595 * 0.25 = 148.75 and 842 * 0.08 = 67.36. The fractions x
        // and y pass through unchanged.
        m.positions = boxes_to_positions({box(0.1, 0.2, 0.25, 0.08)}, false);
        cases.push_back({"default box 0.25 x 0.08; optional keys left out", m,
                         R"({"mode":"image_only","image_base64":"iVBORw0K","placement_mode":"custom",)"
                         R"("positions":[{"page":1,"x_percent":0.1,"y_percent":0.2,"width":148.75,"height":67.36}],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane"})"});
    }
    {
        // Another page size gives the same points: every page is taken as A4.
        auto m = defaults();
        // The measured 612 x 792 page is ignored, so the expected text matches the first case
        // character for character.
        m.positions = boxes_to_positions({box(0.1, 0.2, 0.25, 0.08, std::nullopt, 612, 792)}, false);
        cases.push_back({"Letter page measured, A4 used", m,
                         R"({"mode":"image_only","image_base64":"iVBORw0K","placement_mode":"custom",)"
                         R"("positions":[{"page":1,"x_percent":0.1,"y_percent":0.2,"width":148.75,"height":67.36}],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane"})"});
    }
    {
        auto m = defaults();
        // An empty image is still written as "", unlike an unset optional field, which gets no
        // key.
        m.image_base64 = "";
        m.placement_mode = "text";
        m.search_text = "Signature:";
        m.search_direction = "right";
        // A gap of 0 is set and so appears as "search_gap":0. Zero must not be treated as absent.
        m.search_gap = 0;
        m.search_width = 150;
        // A negative height is written as given; the encoder does no range check on search sizes.
        m.search_height = -50;
        cases.push_back({"anchor text: empty positions, search keys, gap 0 written", m,
                         R"({"mode":"image_only","image_base64":"","placement_mode":"text","positions":[],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane",)"
                         R"("search_text":"Signature:","search_direction":"right","search_gap":0,"search_width":150,)"
                         R"("search_height":-50})"});
    }
    {
        auto m = defaults();
        m.document_name = "Q3 \"final\" C:\\docs/Résumé\n\x01\x7f";
        m.show_verified_badge = false;
        m.appearance_style = "";
        m.reason = "";
        m.location = "Zürich";
        // Setting reason to "" gives "reason":"", so an empty string set on purpose is still
        // written.
        m.custom_fields = TextMap{{"Employee ID", "4711"}};
        cases.push_back({"escapes, non-ASCII as itself, empty texts and custom fields", m,
                         "{\"mode\":\"image_only\",\"image_base64\":\"iVBORw0K\",\"placement_mode\":\"custom\","
                         "\"positions\":[],\"document_name\":\"Q3 \\\"final\\\" C:\\\\docs/Résumé\\n\\u0001\x7f\","
                         "\"show_verified_badge\":false,\"appearance_style\":\"\",\"reason\":\"\",\"location\":\"Zürich\","
                         "\"custom_fields\":{\"Employee ID\":\"4711\"}}"});
    }
    {
        auto m = defaults();
        // A set but empty map must still give "custom_fields":{}.
        m.custom_fields = TextMap{};
        cases.push_back({"empty custom fields: an empty object, not left out", m,
                         R"({"mode":"image_only","image_base64":"iVBORw0K","placement_mode":"custom","positions":[],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane",)"
                         R"("custom_fields":{}})"});
    }
    {
        // multi_sign carries aliases; a box without one gets no key.
        auto m = defaults();
        m.image_base64 = "";
        // With aliases on, the first box keeps its alias and the second, which has none, gets no
        // cert_alias key. Whole numbers are written as 1.0, 0.0, 595.0 and 842.0. The sizes 595 /
        // 3 and 842 * 0.3 are floats, written in their shortest form: 198.33333 and 252.6.
        m.positions = boxes_to_positions({box(1, 0, 1, 1, "alice"), box(0.5, 0.5, 1.0 / 3, 0.3)}, true);
        cases.push_back({"aliases carried; whole numbers as 1.0; shortest 32-bit floats", m,
                         R"({"mode":"image_only","image_base64":"","placement_mode":"custom","positions":[)"
                         R"({"page":1,"x_percent":1.0,"y_percent":0.0,"width":595.0,"height":842.0,"cert_alias":"alice"},)"
                         R"({"page":1,"x_percent":0.5,"y_percent":0.5,"width":198.33333,"height":252.6}],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane"})"});
    }
    {
        // The other commands never send an alias, even when the page gave one.
        auto m = defaults();
        // With aliases off, the alias given is dropped. The fraction keeps all nine digits because
        // x_percent stays a double. The width 595 * 0.123456789 is rounded to a float and printed
        // as 73.45679.
        m.positions = boxes_to_positions({box(0.123456789, 0.2, 0.123456789, 0.08, "bob")}, false);
        cases.push_back({"alias not carried; doubles at full width", m,
                         R"({"mode":"image_only","image_base64":"iVBORw0K","placement_mode":"custom","positions":[)"
                         R"({"page":1,"x_percent":0.123456789,"y_percent":0.2,"width":73.45679,"height":67.36}],)"
                         R"("document_name":"document","show_verified_badge":true,"appearance_style":"corvane"})"});
    }
    {
        auto m = defaults();
        // The byte 0xff is not valid UTF-8, so the expected text holds U+FFFD (bytes EF BF BD) in
        // its place.
        m.document_name = "bad \xff byte";
        cases.push_back({"invalid UTF-8 replaced", m,
                         R"({"mode":"image_only","image_base64":"iVBORw0K","placement_mode":"custom","positions":[],)"
                         "\"document_name\":\"bad \xEF\xBF\xBD byte\",\"show_verified_badge\":true,"
                         R"("appearance_style":"corvane"})"});
    }
    // Each case must encode without error and match its text exactly. `what` labels any failure.
    for (const auto& c : cases) {
        auto text = encode_sign_meta(c.meta);
        ASSERT_TRUE(text.has_value()) << c.what;
        EXPECT_EQ(*text, c.text) << c.what;
    }
}

// A fraction that is a fine double may give a size beyond the float range:
// the description refuses it rather than send null to the engine.
TEST(SignMeta, SizesBeyondTheFloatRangeAreNotSerialised) {
    SignMeta m;
    // 595 * 1e37 = 5.95e39 is above the largest float (about 3.4e38), so the width becomes
    // infinity.
    m.positions = boxes_to_positions({box(0.1, 0.2, 1e37, 0.08, "x")}, false);
    EXPECT_TRUE(std::isinf(m.positions[0].width));
    auto text = encode_sign_meta(m);
    ASSERT_FALSE(text.has_value());
    // The error names the page of the box that overflowed, so a caller can tell which box to fix.
    EXPECT_EQ(text.error(), "the box size on page 1 is beyond the 32-bit float range");
}

TEST(SignMeta, ConversionRoundsOnceToFloat) {
    // The float is compared exactly. The size must come from rounding the double product once, not
    // from float arithmetic on float inputs.
    auto p = to_sign_position(box(0.1, 0.2, 0.25, 0.08, "x"), true);
    EXPECT_EQ(p.width, 148.75f);
    EXPECT_EQ(p.height, 67.36f);  // nearest float to 842 * 0.08
    EXPECT_EQ(p.cert_alias, "x");
    // An empty box list gives an empty position list.
    EXPECT_EQ(boxes_to_positions({}, true).size(), 0u);
}

}  // namespace
}  // namespace sealdesk::sign
