// The pages' documents: data-URL prefixes and strict base64 (and the method labels).
#include "harness.hpp"

#include "sign/history_rows.hpp"
#include "sign/payloads.hpp"

using namespace sealdesk;
using namespace sealdesk::sign;
using namespace sealdesk::test;

TEST(SignedFiles, Base64PayloadsDecodeStrictly) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // none: fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"data:application/pdf;base64,QUJD", "ABC", ""},
        {" \n QUJD\t", "ABC", ""},
        {"QQ==", "A", ""},
        {"QUI=", "AB", ""},
        {"", "", ""},
        {"QUI", std::nullopt, "base64 decode failed: Invalid padding"},
        {"QQ=", std::nullopt, "base64 decode failed: Invalid padding"},
        {"QUJ=", std::nullopt, "base64 decode failed: Invalid last symbol 74, offset 2."},
        {"QR==", std::nullopt, "base64 decode failed: Invalid last symbol 82, offset 1."},
        {"QU JD", std::nullopt, "base64 decode failed: Invalid symbol 32, offset 2."},
        {"QU=D", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 2."},
        {"QUJD====", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 4."},
        {"QUJDR", std::nullopt, "base64 decode failed: Invalid input length: 5"},
        {"!!!!", std::nullopt, "base64 decode failed: Invalid symbol 33, offset 0."},
        // The first fault in the text is reported, wherever its group lies,
        // before any fault of length or padding; too many "=" come first.
        {"data:,base64,QUJDREVG", "ABCDEF", ""},
        {"QUJDREVGQU*D", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 10."},
        {"QUJD*", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 4."},
        {"QUJDQ*=", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 5."},
        {"QU*D===", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 4."},
        {"QUJDREVGR0hJSktMTQ==", "ABCDEFGHIJKLM", ""},
    };
    for (const auto& c : cases) {
        // From a view into a new buffer, and in place in the text's own.
        for (bool in_place : {false, true}) {
            auto r = in_place ? decode_base64_payload(std::string(c.text)) : decode_base64_payload(c.text);
            if (c.bytes) {
                ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
                EXPECT_EQ(*r, *c.bytes) << c.text;
            } else {
                ASSERT_FALSE(r.has_value()) << c.text;
                EXPECT_EQ(r.error(), c.error) << c.text;
            }
        }
    }
}

// The marker is found by its comma: other commas before it, a stem without
// its comma, and a comma at the very start.
TEST(SignedFiles, DataUrlMarkerAmongOtherCommas) {
    EXPECT_EQ(strip_data_url_prefix("data:a,b;base64,QUJD"), "QUJD");
    EXPECT_EQ(strip_data_url_prefix(",ase64,QUJD"), ",ase64,QUJD");
    EXPECT_EQ(strip_data_url_prefix("base64 QUJD,"), "base64 QUJD,");
    EXPECT_EQ(strip_data_url_prefix("xbase64,"), "");
    EXPECT_EQ(strip_data_url_prefix("QUJDbase64"), "QUJDbase64");
}

TEST(SignedFiles, DataUrlPrefixAndLabels) {
    EXPECT_EQ(strip_data_url_prefix("data:image/png;base64,  QUJD  "), "QUJD");
    EXPECT_EQ(strip_data_url_prefix("QUJD"), "QUJD");
    EXPECT_EQ(strip_data_url_prefix("abc base64,base64,QUJD"), "base64,QUJD");
    EXPECT_EQ(strip_data_url_prefix("\u00a0QUJD\u3000\u2003"), "QUJD");  // Unicode white space too
    EXPECT_EQ(strip_data_url_prefix("\u3000\u00e9\u00a0"), "\u00e9");

    EXPECT_EQ(sign_method_label("dsc"), "DSC Token");
    EXPECT_EQ(sign_method_label("image_dsc"), "Image + DSC");
    EXPECT_EQ(sign_method_label("image_only"), "Image");
    for (const char* other : {"DSC", "image", "IMAGE_ONLY", ""}) EXPECT_EQ(sign_method_label(other), "Unknown");
}
