// Reading the signing commands' request records from a call's arguments, with
// the exact rejection texts, and writing the replies.
#include "sign/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sealdesk::sign {
namespace {

using json_io::json;

// A complete box object with all seven required keys and no cert_alias; box_with builds variants
// of it.
constexpr const char* kBox = R"({"page":1,"x_percent":0.1,"y_percent":0.2,"width_percent":0.25,)"
                             R"("height_percent":0.08,"page_width":595,"page_height":842})";

// Wraps box text into the boxes array of an otherwise valid minimal SignRequest, so only the box
// can cause a rejection.
std::string with_box(const std::string& box) {
    return R"({"pdf_base64":"JVBE","image_base64":"","mode":"dsc","boxes":[)" + box + "]}";
}

// Reads `payload` the way the command named `cmd` does; the written record or the rejection.
std::expected<std::string, std::string> read_as(const std::string& cmd, Args args) {
    // Generic over the reader's result type. An accepted record is written back out as JSON so
    // cases can check what was read, and a rejection's text is passed on unchanged.
    auto written = [](auto r) -> std::expected<std::string, std::string> {
        if (!r) return std::unexpected(r.error());
        return json_io::write(*r);
    };
    // The two document-signing commands share read_sign_payload, while the others read the payload
    // key into their own record types. An unlisted command returns a text without the wrapper, so
    // a misspelt cmd fails the text comparison.
    if (cmd == "sign_pdf_with_image" || cmd == "multi_sign") return written(read_sign_payload(cmd, args));
    if (cmd == "session_start") return written(read_arg<SessionStartRequest>(cmd, "payload", args));
    if (cmd == "session_sign") return written(read_arg<SessionSignRequest>(cmd, "payload", args));
    if (cmd == "finalize_batch_zip") return written(read_arg<FinalizeBatchRequest>(cmd, "payload", args));
    return std::unexpected("no such command in this test");
}

// One reading case: a name for failure messages, the command, the payload text, and either the
// expected rejection or an optional check on the written record.
struct ReadCase {
    const char* what;
    std::string cmd;
    std::string payload;  // JSON text; "" for a call without `payload`
    std::string error;    // the reader's text after the shell's wrapper; "" when accepted
    // Left empty when acceptance alone is tested. It is called with the written JSON parsed in
    // ordered form, so key order is kept.
    std::function<void(const json_io::ojson& written)> check = {};
};

// Only the four keys a SignRequest cannot do without.
const std::string kMinimal = R"({"pdf_base64":"JVBE","image_base64":"","boxes":[],"mode":"dsc"})";
// Writing emits every field in the record's own order, with each absent option as null, so
// doc_title lands between boxes and mode even though the input never named it.
const std::string kMinimalWritten =
    R"({"pdf_base64":"JVBE","image_base64":"","boxes":[],"doc_title":null,"mode":"dsc","reason":null,)"
    R"("location":null,"placement_mode":null,"search_text":null,"search_direction":null,"search_gap":null,)"
    R"("search_width":null,"search_height":null,"user_id":null,"show_verified_badge":null,)"
    R"("appearance_style":null,"custom_fields":null})";

// The table is built fresh on each call. box_with captures box by reference and is only called
// while the table is built, whereas the checks returned by box_field and at copy what they
// compare, since they run after cases() has returned.
std::vector<ReadCase> cases() {
    const std::string sign = "sign_pdf_with_image";
    const std::string box(kBox);
    // Drops the closing brace and appends a key. box_with("\"page\":0") therefore yields a box
    // whose page key appears twice, and the later 0 wins, as the repeated-key case shows.
    auto box_with = [&](const std::string& extra) { return box.substr(0, box.size() - 1) + "," + extra + "}"; };
    auto box_without_page_width =
        R"({"page":1,"x_percent":0.1,"y_percent":0.2,"width_percent":0.25,"height_percent":0.08,"page_height":842})";
    // Compares the full dump of the first written box, which shows integer sizes written back as
    // floats, such as 612.0.
    auto box_field = [&](const std::string& v) {
        return [v](const json_io::ojson& w) { EXPECT_EQ(w["boxes"][0].dump(), v); };
    };
    auto same_as_minimal = [](const json_io::ojson& w) { EXPECT_EQ(w.dump(), kMinimalWritten); };
    // Compares the dump of one written key with the expected JSON text, naming the key on failure.
    auto at = [](const char* key, const char* v) {
        return [key, v](const json_io::ojson& w) { EXPECT_EQ(w[key].dump(), v) << key; };
    };

    // Naming every optional key as null must write exactly the same record as leaving those keys
    // out.
    std::string all_null =
        R"({"pdf_base64":"JVBE","image_base64":"","boxes":[],"doc_title":null,"mode":"dsc","reason":null,)"
        R"("location":null,"placement_mode":null,"search_text":null,"search_direction":null,"search_gap":null,)"
        R"("search_width":null,"search_height":null,"user_id":null,"show_verified_badge":null,)"
        R"("appearance_style":null,"custom_fields":null})";
    // The positional form lists the 17 fields in record order. 16 elements are too few because
    // every position must be present, and 18 are rejected as too many.
    std::string array17 = R"(["JVBE","",[],"T","dsc",null,null,"custom",null,null,0,null,null,7,false,"adobe",{"k":"v"}])";
    std::string array16 = R"(["JVBE","",[],"T","dsc",null,null,"custom",null,null,0,null,null,7,false,"adobe"])";
    std::string array18 = R"(["JVBE","",[],"T","dsc",null,null,"custom",null,null,0,null,null,7,false,"adobe",{},1])";

    // Each case states one reading rule through its exact text. Type errors name the JSON kind
    // found and the type expected, length errors give the count needed, missing fields are named
    // in record order, and a bad value found while reading wins over a missing field. Boxes accept
    // 7 or 8 positions since cert_alias may be left off the end, and 32-bit floats are taken up to
    // 3.4028235e38 while 3.5e38 is rejected.
    return {
        // SignRequest
        {"only the four required keys", sign, kMinimal, "", same_as_minimal},
        {"every optional key null", sign, all_null, "", same_as_minimal},
        {"boxes missing", sign, R"({"pdf_base64":"","image_base64":"","mode":"dsc"})", "missing field `boxes`"},
        {"boxes null", sign, R"({"pdf_base64":"","image_base64":"","boxes":null,"mode":"dsc"})",
         "invalid type: null, expected a sequence"},
        {"image null", sign, R"({"pdf_base64":"","image_base64":null,"boxes":[],"mode":"dsc"})",
         "invalid type: null, expected a string"},
        {"mode null", sign, R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":null})",
         "invalid type: null, expected a string"},
        {"pdf and mode missing: pdf named first", sign, R"({"image_base64":"","boxes":[]})",
         "missing field `pdf_base64`"},
        {"a bad value beats a missing field", sign, R"({"pdf_base64":"","image_base64":"","boxes":5})",
         "invalid type: integer `5`, expected a sequence"},
        {"keys in sorted order: boxes before user_id", sign,
         R"({"user_id":"x","pdf_base64":"","image_base64":"","boxes":5,"mode":"dsc"})",
         "invalid type: integer `5`, expected a sequence"},
        {"user_id 5.0", sign, R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","user_id":5.0})",
         "invalid type: floating point `5.0`, expected i32"},
        {"user_id past i32", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","user_id":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"user_id -1", sign, R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","user_id":-1})", "",
         at("user_id", "-1")},
        {"show_verified_badge 1", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","show_verified_badge":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"custom_fields with a null value", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","custom_fields":{"a":"b","c":null}})",
         "invalid type: null, expected a string"},
        {"custom_fields an array", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","custom_fields":[]})",
         "invalid type: sequence, expected a map"},
        {"custom_fields empty is a map, not none", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","custom_fields":{}})", "",
         at("custom_fields", "{}")},
        {"Mode is not mode; unknown keys of any kind skipped", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"Mode":"dsc","extra":[1,{"x":null}]})",
         "missing field `mode`"},
        {"a repeated key keeps its last value", sign,
         R"({"pdf_base64":"","image_base64":"","boxes":[],"mode":"dsc","doc_title":"a","doc_title":"b"})", "",
         at("doc_title", "\"b\"")},
        {"array form, 17 elements", sign, array17, "",
         [](const json_io::ojson& w) {
             // Positions map to keys in record order: the 4th element is doc_title, the 11th
             // search_gap, the 14th user_id, the 15th show_verified_badge and the 17th
             // custom_fields.
             EXPECT_EQ(w["doc_title"], "T");
             EXPECT_EQ(w["search_gap"], 0);
             EXPECT_EQ(w["user_id"], 7);
             EXPECT_EQ(w["show_verified_badge"], false);
             EXPECT_EQ(w["custom_fields"]["k"], "v");
         }},
        {"array form, 16 elements", sign, array16, "invalid length 16, expected struct SignRequest with 17 elements"},
        {"array form, 18 elements", sign, array18, "invalid length 18, expected fewer elements in array"},
        {"payload null", sign, "null", "invalid type: null, expected struct SignRequest"},
        {"payload a text", sign, R"("x")", R"(invalid type: string "x", expected struct SignRequest)"},
        {"payload a number", "multi_sign", "5", "invalid type: integer `5`, expected struct SignRequest"},
        {"payload missing", sign, "", "command sign_pdf_with_image missing required key payload"},
        // SignatureBox, inside a SignRequest
        {"box: page 0", sign, with_box(box_with(R"("page":0)")), "", [](const json_io::ojson& w) {
             // Page numbers are unsigned, so 0 is accepted as is; only negatives and fractions are
             // refused.
             EXPECT_EQ(w["boxes"][0]["page"], 0);
         }},
        {"box: page -1", sign, with_box(box_with(R"("page":-1)")), "invalid value: integer `-1`, expected u32"},
        {"box: page 1.0", sign, with_box(box_with(R"("page":1.0)")),
         "invalid type: floating point `1.0`, expected u32"},
        {"box: x_percent 1 read as 1.0", sign, with_box(box_with(R"("x_percent":1)")), "",
         [](const json_io::ojson& w) { EXPECT_TRUE(w["boxes"][0]["x_percent"].is_number_float()); }},
        {"box: second box without page_width", sign, with_box(box + "," + box_without_page_width),
         "missing field `page_width`"},
        {"box: page_width a text", sign, with_box(box_with(R"("page_width":"595")")),
         R"(invalid type: string "595", expected f32)"},
        // 32-bit floats: the largest float and what rounds to it are taken;
        // beyond that there is no float to give.
        {"box: page_width the largest float", sign, with_box(box_with(R"("page_width":3.4028235e38)")), "",
         [](const json_io::ojson& w) { EXPECT_EQ(w["boxes"][0]["page_width"].get<float>(), 3.4028235e38f); }},
        {"box: page_width beyond the float range", sign, with_box(box_with(R"("page_width":3.5e38)")),
         "invalid value: floating point `3.5e+38`, expected f32"},
        {"box: page_height far below", sign, with_box(box_with(R"("page_height":-1e300)")),
         "invalid value: floating point `-1e+300`, expected f32"},
        {"box: cert_alias null", sign, with_box(box_with(R"("cert_alias":null)")), "",
         at("boxes", R"([{"page":1,"x_percent":0.1,"y_percent":0.2,"width_percent":0.25,"height_percent":0.08,)"
                     R"("page_width":595.0,"page_height":842.0,"cert_alias":null}])")},
        {"box: cert_alias a number", sign, with_box(box_with(R"("cert_alias":5)")),
         "invalid type: integer `5`, expected a string"},
        {"box: neither object nor array", sign, with_box("5"), "invalid type: integer `5`, expected struct SignatureBox"},
        {"box: array of 7", sign, with_box("[2,0.1,0.2,0.25,0.08,612,792]"), "",
         box_field(R"({"page":2,"x_percent":0.1,"y_percent":0.2,"width_percent":0.25,"height_percent":0.08,)"
                   R"("page_width":612.0,"page_height":792.0,"cert_alias":null})")},
        {"box: array of 8", sign, with_box(R"([2,0.1,0.2,0.25,0.08,612,792,"a"])"), "",
         [](const json_io::ojson& w) { EXPECT_EQ(w["boxes"][0]["cert_alias"], "a"); }},
        {"box: array of 6", sign, with_box("[2,0.1,0.2,0.25,0.08,612]"),
         "invalid length 6, expected struct SignatureBox with 8 elements"},
        {"box: array of 9", sign, with_box(R"([2,0.1,0.2,0.25,0.08,612,792,"a",1])"),
         "invalid length 9, expected fewer elements in array"},
        // The other request records, by the same rules
        {"session start: minimal", "session_start", kMinimal, ""},
        {"session start: 10 elements", "session_start", R"(["","",[],null,"dsc",null,null,null,null,null])",
         "invalid length 10, expected struct SessionStartRequest with 11 elements"},
        {"session start: a text", "session_start", R"("x")",
         R"(invalid type: string "x", expected struct SessionStartRequest)"},
        {"session sign: token required", "session_sign", kMinimal, "missing field `session_token`"},
        {"session sign: 12 elements", "session_sign",
         R"(["a&b","","",[],null,"dsc",null,null,null,null,null,null])", "",
         at("session_token", "\"a&b\"")},
        {"session sign: 11 elements", "session_sign", R"(["t","","",[],null,"dsc",null,null,null,null,null])",
         "invalid length 11, expected struct SessionSignRequest with 12 elements"},
        {"session sign: 13 elements", "session_sign",
         R"(["t","","",[],null,"dsc",null,null,null,null,null,null,null])",
         "invalid length 13, expected fewer elements in array"},
        {"batch: user_id null", "finalize_batch_zip",
         R"({"batch_title":"B","signed_paths":[],"sign_method":"dsc","user_id":null,"temp_document_ids":[]})", "",
         at("user_id", "null")},
        {"batch: temp_document_ids missing", "finalize_batch_zip",
         R"({"batch_title":"B","signed_paths":[],"sign_method":"dsc"})", "missing field `temp_document_ids`"},
        {"batch: 4 elements", "finalize_batch_zip", R"(["B",[],"dsc",null])",
         "invalid length 4, expected struct FinalizeBatchRequest with 5 elements"},
        {"batch: 6 elements", "finalize_batch_zip", R"(["B",[],"dsc",null,[],1])",
         "invalid length 6, expected fewer elements in array"},
        {"batch: a path not a text", "finalize_batch_zip", R"(["B",[1],"dsc",null,[]])",
         "invalid type: integer `1`, expected a string"},
        {"batch: paths not a list", "finalize_batch_zip", R"(["B","a.pdf","dsc",null,[]])",
         R"(invalid type: string "a.pdf", expected a sequence)"},
        {"batch: an id past i32", "finalize_batch_zip", R"(["B",[],"dsc",1,[2147483648]])",
         "invalid value: integer `2147483648`, expected i32"},
        {"batch: a value of no record", "finalize_batch_zip", "true",
         "invalid type: boolean `true`, expected struct FinalizeBatchRequest"},
    };
}

// Each case's payload is placed under the payload key of the call's arguments; an empty payload
// text leaves that key out entirely.
TEST(SigningRecords, ReadingRulesAndTexts) {
    for (const auto& c : cases()) {
        Args args = c.payload.empty() ? json::object() : json::parse(R"({"payload":)" + c.payload + "}");
        auto r = read_as(c.cmd, args);
        // Accepted cases must stay accepted and pass their check. Rejected ones must carry the
        // reader's text after the fixed prefix, for example "invalid args `payload` for command
        // `multi_sign`: invalid type: integer `5`, expected struct SignRequest".
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
            if (c.check) c.check(json_io::ojson::parse(*r));
        } else {
            ASSERT_FALSE(r.has_value()) << c.what << ": accepted " << *r;
            EXPECT_EQ(r.error(), "invalid args `payload` for command `" + c.cmd + "`: " + c.error) << c.what;
        }
    }
}

// Replies are written with every key in declaration order. Unset options appear as null, and
// fields left out of the initializer appear at their defaults, as the batch reply's trailing
// false, "" and [] show.
TEST(SigningRecords, RepliesWriteEveryKeyInOrder) {
    SignResponse failure{false, "Invalid PDF data: bad", {}, {}, {}};
    EXPECT_EQ(json_io::write(failure),
              R"({"success":false,"message":"Invalid PDF data: bad","signed_pdf_base64":null,"signed_path":null,)"
              R"("document_id":null})");
    // Empty bytes are written as an empty base64 text rather than null, a negative document_id is
    // kept as is, and the engine_status not given is written as null.
    SessionStartResponse started{true, "Session started, 1st PDF signed", "", json_io::Base64Bytes{}, "/d/a.pdf", -3};
    EXPECT_EQ(json_io::write(started),
              R"({"success":true,"message":"Session started, 1st PDF signed","session_token":"",)"
              R"("signed_pdf_base64":"","signed_path":"/d/a.pdf","document_id":-3,"engine_status":null})");
    // file_count 0 is written as a number, while the unset zip_path is written as null.
    EXPECT_EQ(json_io::write(FinalizeBatchResponse{false, "No files to zip", {}, 0}),
              R"({"success":false,"message":"No files to zip","zip_path":null,"file_count":0,"single_files_kept":false,"kept_why":"","not_archived":[]})");
    // A certificate's false can_sign travels with its why_not text, and this reply names its flag
    // "status" where the other replies use "success".
    CertificatesResponse certs{true, "", {CertificateInfo{"a1", "", "n", "i", "2030", "2020", false, "login only"}}};
    EXPECT_EQ(json_io::write(certs),
              R"({"status":true,"message":"","certificates":[{"alias":"a1","cn":"","name":"n","issuer":"i",)"
              R"("valid_to":"2030","valid_from":"2020","can_sign":false,"why_not":"login only"}]})");
}

}  // namespace
}  // namespace sealdesk::sign
