// User settings and saved custom fields through the dispatcher; stored rows
// read and seeded with the sqlite3 tool.
#include "history/test_support.hpp"

using namespace testsupport;

namespace {

// Each test starts in a fresh isolated home with one new user, whose id the helpers put into every
// request.
class Settings : public IsolatedHome {
protected:
    void SetUp() override {
        IsolatedHome::SetUp();
        user_ = add_user("s@x");
    }
    // The raw reply text is returned so tests can compare exact bytes, including key order.
    std::string get() { return call("get_user_settings", "{\"userId\":" + std::to_string(user_) + "}").text; }
    // The settings text is placed unchecked inside the payload object beside user_id, so malformed
    // settings reach the reader as written.
    Answer save(const std::string& settings_json) {
        return call("save_user_settings",
                    "{\"payload\":{\"user_id\":" + std::to_string(user_) + ",\"settings\":" + settings_json + "}}");
    }
    int64_t user_ = 0;
};

class CustomFields : public Settings {
protected:
    // The request is built with json rather than by joining strings, so labels holding quotes or
    // Unicode blanks are escaped correctly.
    json save_field(int64_t user, const std::string& label, const std::string& value) {
        return call("save_custom_field", json{{"userId", user}, {"label", label}, {"value", value}}.dump()).value();
    }
    std::string list(int64_t user) {
        return call("get_saved_custom_fields", "{\"userId\":" + std::to_string(user) + "}").text;
    }
};

}  // namespace

// With no stored row, the reply carries the defaults: mode "ask", both paths null and the badge
// shown.
TEST_F(Settings, DefaultsThenWholeRecordReplaced) {
    EXPECT_EQ(get(), R"({"success":true,"message":"","settings":{"download_location_mode":"ask",)"
                     R"("default_download_folder":null,"default_signature_image":null,"show_verified_badge":true}})");

    // The unknown "dirty" key is accepted and dropped; it never shows up in the later reply.
    auto first = save(R"({"download_location_mode":"default","default_download_folder":"/home/s/Signed",)"
                      R"("default_signature_image":"data:image/png;base64,AAAA","show_verified_badge":false,"dirty":1})");
    EXPECT_EQ(first.text, R"({"success":true,"message":"Settings saved"})");
    EXPECT_EQ(get(), R"({"success":true,"message":"","settings":{"download_location_mode":"default",)"
                     R"("default_download_folder":"/home/s/Signed","default_signature_image":)"
                     R"("data:image/png;base64,AAAA","show_verified_badge":false}})");

    // A second save without a folder erases the first one's; one row stays.
    EXPECT_TRUE(save(R"({"download_location_mode":"default","show_verified_badge":true})").ok);
    // One query checks the single row: count 1, mode "default", both paths now NULL, badge 1, and
    // updated_at written with a +00:00 offset, giving "1|default|1|1|1|1".
    EXPECT_EQ(sql("SELECT count(*), download_location_mode, default_download_folder IS NULL, "
                  "default_signature_image IS NULL, show_verified_badge, updated_at LIKE '%+00:00' FROM user_settings"),
              "1|default|1|1|1|1\n");

    // Array forms of both records; every field then required.
    EXPECT_TRUE(call("save_user_settings", "{\"payload\":[" + std::to_string(user_) + R"(,["ask",null,null,true]]})").ok);
    // Three values for four settings fields fail, and the message names the settings record and
    // its field count.
    auto short_array = call("save_user_settings", "{\"payload\":[" + std::to_string(user_) + R"(,["ask",null,null]]})");
    EXPECT_FALSE(short_array.ok);
    EXPECT_NE(short_array.text.find("struct UserSettings with 4 elements"), std::string::npos) << short_array.text;
}

TEST_F(Settings, MalformedPayloadsAreRejectedBeforeAnythingIsWritten) {
    const char* bad[] = {
        R"({"download_location_mode":"ask"})",                                     // badge missing
        R"({"download_location_mode":"ask","show_verified_badge":1})",             // not a boolean
        R"({"download_location_mode":null,"show_verified_badge":true})",           // null text
        R"({"download_location_mode":"ask","default_download_folder":5,"show_verified_badge":true})",
    };
    // None of these saves may succeed; the count below then shows that none of them wrote a row.
    for (const char* s : bad) EXPECT_FALSE(save(s).ok) << s;
    // A user id of 1.5 is refused before the settings are even looked at.
    EXPECT_FALSE(call("save_user_settings", R"({"payload":{"user_id":1.5,"settings":{}}})").ok);
    EXPECT_EQ(sql("SELECT count(*) FROM user_settings"), "0\n");

    // A user id without an account: the foreign key refuses it.
    auto r = call("save_user_settings",
                  R"({"payload":{"user_id":4242,"settings":{"download_location_mode":"ask","show_verified_badge":true}}})")
                 .value();
    // Here the payload reads correctly and the failure comes from the database: the reply reports
    // success false with the sqlite message after "Save failed: ".
    EXPECT_FALSE(r["success"]);
    EXPECT_EQ(r["message"], "Save failed: FOREIGN KEY constraint failed");
}

// The badge column is read by its stored kind: integer 0 reads as false, and any other stored
// value, whether a larger integer, text or a real, reads as true. The folder is stored as a blob,
// X'41', and comes back as null.
TEST_F(Settings, StoredValuesAreReadByTheirKind) {
    const std::pair<std::string, std::string> cases[] = {
        {"0", "false"}, {"2", "true"}, {"'abc'", "true"}, {"5000000000", "true"}, {"1.5", "true"},
    };
    for (auto& [stored, shown] : cases) {
        sql("DELETE FROM user_settings");
        sql("INSERT INTO user_settings (user_id, download_location_mode, default_download_folder, "
            "show_verified_badge, updated_at) VALUES (" + std::to_string(user_) + ", 'ask', X'41', " + stored + ", 'now')");
        EXPECT_EQ(get(), R"({"success":true,"message":"","settings":{"download_location_mode":"ask",)"
                         R"("default_download_folder":null,"default_signature_image":null,"show_verified_badge":)" +
                             shown + "}}")
            << stored;
    }
    // A blob in the required mode column is not skipped like the optional folder: the whole read
    // fails, with success false, a "Query failed: " message and null settings.
    sql("UPDATE user_settings SET download_location_mode = X'61736b'");
    auto r = json::parse(get());
    EXPECT_FALSE(r["success"]);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("Query failed: "));
    EXPECT_TRUE(r["settings"].is_null());

    // A large image goes in and comes back whole.
    std::string image = "data:image/png;base64," + std::string(5 << 20, 'A');
    // 5 << 20 is 5,242,880 characters of base64 after the prefix.
    ASSERT_TRUE(save(json{{"download_location_mode", "ask"}, {"default_signature_image", image},
                          {"show_verified_badge", true}}
                         .dump())
                    .ok);
    EXPECT_EQ(json::parse(get())["settings"]["default_signature_image"], image);
}

TEST_F(CustomFields, PairsAreTrimmedAndSavedOnce) {
    // The label is stored trimmed, "Company", and an empty value is accepted while the label is
    // not empty.
    auto first = save_field(user_, "  Company  ", "");
    EXPECT_EQ(first["message"], "Saved");
    EXPECT_TRUE(first["success"]);
    const int64_t id = first["id"];
    EXPECT_EQ(sql("SELECT label || '|' || value FROM saved_custom_fields"), "Company|\n");

    struct Case {
        const char* label;
        std::string l, v, message;
        bool same_id;
    };
    // Blanks at either end, including U+3000, U+00A0 and a tab, are trimmed before the duplicate
    // check, so they match the saved pair; the match is case-sensitive, and a different value
    // makes a new pair.
    const Case cases[] = {
        {"identical", "Company", "", "Already saved", true},
        {"Unicode blanks", "\u3000Company\u00a0", "\t", "Already saved", true},
        {"other case", "company", "", "Saved", false},
        {"other value", "Company", "Acme", "Saved", false},
    };
    for (const auto& c : cases) {
        auto r = save_field(user_, c.l, c.v);
        EXPECT_EQ(r["message"], c.message) << c.label;
        EXPECT_EQ(r["id"] == id, c.same_id) << c.label;
    }
    // Only after trimming are both empty, and the failure reply still carries "id":null.
    EXPECT_EQ(call("save_custom_field", json{{"userId", user_}, {"label", " \u2003"}, {"value", "  "}}.dump()).text,
              R"({"success":false,"message":"Both label and value are empty","id":null})");
    // A null label is refused by the reader rather than treated as empty.
    EXPECT_FALSE(call("save_custom_field", json{{"userId", user_}, {"label", nullptr}, {"value", "v"}}.dump()).ok);
    EXPECT_EQ(save_field(4242, "L", "V")["message"], "Save failed: FOREIGN KEY constraint failed");
    // The three rows are "Company" with an empty value, "company", and "Company" with "Acme";
    // refused and repeated saves added none.
    EXPECT_EQ(sql("SELECT count(*) FROM saved_custom_fields"), "3\n");
}

TEST_F(CustomFields, ListInSavedOrderAndDeleteById) {
    const int64_t other = add_user("other@x");
    EXPECT_EQ(list(user_), R"({"success":true,"message":"","fields":[]})");
    const int64_t a = save_field(user_, "A", "1")["id"];
    const int64_t b = save_field(user_, "B", "2")["id"];
    const int64_t theirs = save_field(other, "C", "3")["id"];
    // A row of the wrong kinds is skipped, the rest is listed.
    sql("INSERT INTO saved_custom_fields (user_id, label, value, created_at) VALUES (" + std::to_string(user_) +
        ", X'00', 'v', 'now')");
    // The row with a blob label is left out without failing the list, and the other user's pair is
    // not listed; a and b come in the order they were saved.
    EXPECT_EQ(list(user_), "{\"success\":true,\"message\":\"\",\"fields\":[{\"id\":" + std::to_string(a) +
                               ",\"label\":\"A\",\"value\":\"1\"},{\"id\":" + std::to_string(b) +
                               ",\"label\":\"B\",\"value\":\"2\"}]}");

    const std::string deleted = R"({"success":true,"message":"Deleted"})";
    // Deleting by id is not limited to the calling user's pairs, and an id with no row still
    // answers "Deleted".
    EXPECT_EQ(call("delete_saved_custom_field", "{\"id\":" + std::to_string(theirs) + "}").text, deleted);
    EXPECT_EQ(call("delete_saved_custom_field", R"({"id":987654321})").text, deleted);
    EXPECT_EQ(call("delete_saved_custom_field", "{\"id\":" + std::to_string(b) + "}").text, deleted);
    EXPECT_EQ(list(other), R"({"success":true,"message":"","fields":[]})");
    // Ids of deleted pairs are not handed out again.
    EXPECT_GT(save_field(user_, "B", "2")["id"].get<int64_t>(), theirs + 1);
    // A string id is refused rather than converted to a number.
    EXPECT_FALSE(call("delete_saved_custom_field", R"({"id":"1"})").ok);
}
