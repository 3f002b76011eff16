// multi_sign and list_certificates against the stand-in engine.
#include "harness.hpp"

#include <regex>

using namespace sealdesk::test;

namespace {
// Both fixtures add nothing to CommandTest; they only group the tests under separate names.
class MultiSign : public CommandTest {};
class Certificates : public CommandTest {};
}  // namespace

// Two boxes on two pages name their signers in reverse order, to show each position keeps its own
// alias.
TEST_F(MultiSign, EachBoxCarriesItsSignerAndNoRowIsWritten) {
    auto& standin = engine();
    const int user = add_user("m@example.com");
    // Taken in whole seconds before the call, so the number in the file name can be no smaller.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // sign_payload leaves mode at "dsc", so the image given here must not be sent, and the text
    // placement keys must give way to custom placement.
    auto r = call("multi_sign",
                  {{"payload", sign_payload(base64(make_pdf(2)),
                                            {{"boxes", json::array({box(1, "standin-signer-2"), box(2, "standin-signer-1")})},
                                             {"image_base64", "data:image/png;base64,iVBORw0KGgo="},
                                             {"placement_mode", "text"},
                                             {"search_text", "ignored"},
                                             {"user_id", user}})}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto reply = r.value();
    ASSERT_TRUE(reply["success"].get<bool>()) << r.text;
    EXPECT_EQ(reply["message"], "Signed successfully");
    // No document id and an empty documents table: multi_sign adds nothing to the history.
    EXPECT_TRUE(reply["document_id"].is_null());
    const fs::path path = reply["signed_path"].get<std::string>();
    std::smatch m;
    const std::string name = path.filename().string();
    // regex_match needs the whole name to match: signed_multi_<digits>.pdf and nothing else.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(signed_multi_(\d+)\.pdf)"))) << name;
    EXPECT_GE(std::stoll(m[1]), before);
    // The saved file and the returned base64 are the same bytes.
    EXPECT_EQ(sealdesk::test::base64(read_file(path)), reply["signed_pdf_base64"]);
    EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);

    const auto meta = json::parse(standin.requests().at(0)["meta"].get<std::string>());
    EXPECT_EQ(meta["positions"][0]["cert_alias"], "standin-signer-2");
    EXPECT_EQ(meta["positions"][1]["cert_alias"], "standin-signer-1");
    EXPECT_EQ(meta["image_base64"], "");
    // The "text" placement sent by the page is replaced by "custom", and search_text is dropped.
    EXPECT_EQ(meta["placement_mode"], "custom");
    EXPECT_FALSE(meta.contains("search_text"));
    EXPECT_TRUE(log_text().empty());  // no log lines of its own
}

// Image + DSC keeps its image for every signer; a certificate alone sends none, whatever the page held.
TEST_F(MultiSign, TheImageGoesWithTheModeThatDrawsIt) {
    struct Case {
        const char* mode;
        const char* image;  // as the page sends it
        const char* sent;   // the description's image_base64
    };
    // With image_dsc, a data URL loses its prefix and bare base64 passes unchanged; with dsc, the
    // image is always sent as "".
    const Case cases[] = {
        {"image_dsc", "data:image/png;base64,iVBORw0KGgo=", "iVBORw0KGgo="},
        {"image_dsc", "iVBORw0KGgo=", "iVBORw0KGgo="},
        {"dsc", "data:image/png;base64,iVBORw0KGgo=", ""},
        {"dsc", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.image);
        // A fresh home, engine, database and log for each case.
        TearDown();
        SetUp();
        auto& standin = engine();
        auto r = call("multi_sign", {{"payload", sign_payload(base64(make_pdf(2)),
                                                              {{"boxes", json::array({box(1, "standin-signer-1"),
                                                                                      box(2, "standin-signer-2")})},
                                                               {"mode", c.mode},
                                                               {"image_base64", c.image}})}});
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(r.value()["success"].get<bool>()) << r.text;
        const auto meta = json::parse(standin.requests().at(0)["meta"].get<std::string>());
        EXPECT_EQ(meta["mode"], c.mode);
        EXPECT_EQ(meta["image_base64"], c.sent);
        // The second signer's alias survives whatever the image handling does.
        EXPECT_EQ(meta["positions"][1]["cert_alias"], "standin-signer-2");
    }
}

TEST_F(MultiSign, FailuresAnswerTheirText) {
    struct Case {
        const char* name;
        json script;  // null: no engine
        std::string message_start;
    };
    // Each failure kind is matched by the start of the message; the client appends its own detail
    // after ": ".
    const Case cases[] = {
        {"engine not running", nullptr, "Could not reach signing engine: "},
        {"refused", {{"/sign/multi", {{"status", 500}, {"body", "no token"}}}},
         "Java error 500 Internal Server Error: no token"},
        // The pages put "Signing failed: " before the message: it never comes twice.
        {"refused in the pages' words", {{"/sign/multi", {{"status", 500}, {"body", "Signing failed: no key"}}}},
         "Java error 500 Internal Server Error: no key"},
        {"refusal body breaks off", {{"/sign/multi", {{"status", 503}, {"cut_body", true}}}},
         "Java error 503 Service Unavailable: "},
        {"success body breaks off", {{"/sign/multi", {{"cut_body", true}}}}, "Failed to read signed PDF: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.script.is_null()) no_engine();
        else engine().script(c.script);
        auto r = call("multi_sign", {{"payload", sign_payload(base64(make_pdf(1)),
                                                              {{"boxes", json::array({box(1, "standin-signer-1")})}})}});
        const auto reply = r.value();
        EXPECT_FALSE(reply["success"].get<bool>());
        const auto message = reply["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        // Refusal messages are compared whole, since their text comes entirely from the engine's
        // status and body.
        if (std::string(c.name).starts_with("refus")) {
            EXPECT_EQ(message, c.message_start);
        }
        // Every failure is logged exactly once under "Sign error: " with the same message the
        // reply carries.
        EXPECT_EQ(log_lines_with("Sign error: " + message).size(), 1u);
        // No case leaves a signed file behind.
        EXPECT_TRUE(files_in(signed_dir()).empty());
    }
}

TEST_F(Certificates, ListsWhatTheEngineAnswers) {
    engine();
    auto r = call("list_certificates", json::object());
    ASSERT_TRUE(r.ok) << r.text;
    const auto reply = r.value();
    EXPECT_EQ(reply["status"], true);
    EXPECT_EQ(reply["message"], "");
    // Checked on the raw text, since key order is lost once parsed: status, message, certificates,
    // and alias first in each entry.
    EXPECT_TRUE(r.text.starts_with(R"({"status":true,"message":"","certificates":[{"alias":)")) << r.text;
    EXPECT_EQ(reply["certificates"][0].begin().key(), "alias");
    // Signers first; certificates that cannot sign are listed too, with why not.
    std::vector<std::tuple<std::string, bool, std::string>> marks;
    // Each certificate is reduced to alias, usability and reason, in the order listed.
    for (const auto& c : reply["certificates"]) marks.emplace_back(c["alias"], c["can_sign"], c["why_not"]);
    EXPECT_EQ(marks, (decltype(marks){{"standin-signer-1", true, ""},
                                      {"standin-signer-2", true, ""},
                                      {"standin-login-1", false, "login only"},
                                      {"standin-expired-1", false, "expired 2021-01-01"}}));
    // The expired certificate carries its valid_from start date.
    EXPECT_EQ(reply["certificates"][3]["valid_from"], "2019-01-01T00:00:00Z");
}

// The complete entry shape each listed certificate takes: absent members are empty strings and
// can_sign defaults to true.
json cert(std::string alias, std::string cn, std::string valid_from = "", bool can_sign = true,
          std::string why_not = "") {
    return {{"alias", alias}, {"cn", cn},         {"name", ""},           {"issuer", ""},
            {"valid_to", ""}, {"valid_from", valid_from}, {"can_sign", can_sign}, {"why_not", why_not}};
}

TEST_F(Certificates, BodiesOfEveryShape) {
    struct Case {
        const char* name;
        json answer;
        bool status;
        std::string message_start;
        json certificates;
    };
    // A 500 whose body is still a certificate list counts as success; an array body or null
    // certificates gives an empty list; non-object elements become empty entries; unknown members
    // are dropped and non-string values become ""; a non-boolean can_sign counts as true; trailing
    // text after the JSON is rejected.
    const Case cases[] = {
        {"500 with a list", {{"status", 500}, {"body", R"({"certificates":[{"alias":"a","cn":"C"}]})"}}, true, "",
         json::array({cert("a", "C")})},
        // An answer that is not JSON shows the engine's own words, never a parser's message.
        {"404 html", {{"status", 404}, {"body", "<html>no</html>"}}, false, "Java error 404 Not Found: <html>no</html>",
         json::array()},
        {"503 plain text",
         {{"status", 503}, {"body", "The token module /opt/p11/gone.so cannot be loaded: no such file\n"}}, false,
         "Java error 503 Service Unavailable: The token module /opt/p11/gone.so cannot be loaded: no such file",
         json::array()},
        {"503 without a body", {{"status", 503}, {"body", ""}}, false,
         "Java error 503 Service Unavailable: the engine gave no reason", json::array()},
        {"200 plain text", {{"body", "Tokens busy"}}, false, "Invalid response: the engine's answer is not JSON: Tokens busy",
         json::array()},
        {"empty body", {{"body", ""}}, false, "Invalid response: the engine's answer is empty", json::array()},
        {"array", {{"body", "[1,2]"}}, true, "", json::array()},
        {"certificates null", {{"body", R"({"certificates":null,"x":1})"}}, true, "", json::array()},
        {"odd elements and members",
         {{"body", R"({"certificates":["x",{"alias":null,"cn":"N","valid_to":20311231,"extra":"e"}]})"}}, true, "",
         json::array({cert("", ""), cert("", "N")})},
        // Only an explicit false marks a certificate unusable; its reason is kept only then.
        {"usability marks",
         {{"body", R"({"certificates":[{"alias":"x","can_sign":false,"why_not":"login only","valid_from":"2020"},)"
                   R"({"alias":"y","can_sign":"no","why_not":"ignored"},{"alias":"z","can_sign":true,"why_not":"z"}]})"}},
         true, "",
         json::array({cert("x", "", "2020", false, "login only"), cert("y", ""), cert("z", "")})},
        {"trailing text", {{"body", R"({"certificates":[]} x)"}}, false,
         R"(Invalid response: the engine's answer is not JSON: {"certificates":[]} x)", json::array()},
        {"body breaks off", {{"cut_body", true}}, false, "Invalid response: ", json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        engine().script({{"/certificates", c.answer}});
        const auto reply = call("list_certificates", json::object()).value();
        EXPECT_EQ(reply["status"], c.status);
        // A text that ends in ": " is an opening followed by the client's own words.
        if (c.message_start.ends_with(": ")) {
            EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message_start)) << reply["message"];
        } else {
            EXPECT_EQ(reply["message"], c.message_start);
        }
        // No nlohmann exception text reaches the page, whatever the body.
        EXPECT_EQ(reply["message"].get<std::string>().find("json.exception"), std::string::npos) << reply["message"];
        EXPECT_EQ(reply["certificates"], c.certificates);
    }
}

// An unreachable engine fails with an empty list and writes no log line, unlike the signing
// commands, which log a "Sign error".
TEST_F(Certificates, WithoutEngine) {
    no_engine();
    const auto reply = call("list_certificates", json::object()).value();
    EXPECT_EQ(reply["status"], false);
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Could not reach signing engine: "));
    EXPECT_EQ(reply["certificates"], json::array());
    EXPECT_TRUE(log_text().empty());
}
