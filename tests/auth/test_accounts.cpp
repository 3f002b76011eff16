// Registration and sign-in through the dispatcher: e-mail normalisation,
// password rules, the stored Argon2id hash (checked by python3-argon2 and the
// argon2 tool) and the session rows (checked with sqlite3).
#include "history/test_support.hpp"

#include <regex>

using namespace testsupport;

namespace {

// Sends the fields as a payload object and returns the reply's raw text, so tests can compare
// whole replies, including key order and null fields.
std::string reg(const std::string& name, const std::string& email, const std::string& pw) {
    return call("register_user", json{{"payload", {{"full_name", name}, {"email", email}, {"password", pw}}}}.dump())
        .text;
}
std::string login(const std::string& email, const std::string& pw) {
    return call("login_user", json{{"payload", {{"email", email}, {"password", pw}}}}.dump()).text;
}
// Builds the exact text of a refused reply: success false, the message, and token, user_id and
// full_name all null, dumped in this key order. Replies are compared to it as strings, so a
// different key order or different spacing fails.
std::string failure(const std::string& message) {
    return sealdesk::json_io::ojson{{"success", false}, {"message", message}, {"token", nullptr}, {"user_id", nullptr},
                {"full_name", nullptr}}
        .dump();
}

class Accounts : public IsolatedHome {};

}  // namespace

// Registration trims the full name as well as the e-mail, and sign-in applies the same trimming
// and lower-casing, so every spelling of the address below reaches the one row.
TEST_F(Accounts, EmailIsTrimmedByUnicodeWhiteSpaceAndLowerCasedEverywhere) {
    // U+00A0 and U+3000 around, capitals inside, non-ASCII capitals too.
    auto r = json::parse(reg("  Ann Lee\u3000", "\u00a0 Ann.Lee@Example.COM\u3000\n", "secret-pw"));
    ASSERT_TRUE(r["success"]) << r;
    EXPECT_EQ(r["message"], "Account created successfully!");
    EXPECT_EQ(r["full_name"], "Ann Lee");
    EXPECT_TRUE(r["user_id"].is_number_integer());
    EXPECT_EQ(sql("SELECT email || '|' || full_name FROM users"), "ann.lee@example.com|Ann Lee\n");

    // An em space before, a tab after, or any mix of case still finds the row made above, with the
    // same user id.
    for (const char* variant : {"ann.lee@example.com", "ANN.LEE@EXAMPLE.COM", "\u2003Ann.Lee@example.com\t"}) {
        auto l = json::parse(login(variant, "secret-pw"));
        EXPECT_TRUE(l["success"]) << variant << " " << l;
        EXPECT_EQ(l["message"], "Welcome back!");
        EXPECT_EQ(l["user_id"], r["user_id"]);
        EXPECT_EQ(l["full_name"], "Ann Lee");
    }

    // Unicode lower-case mapping: Ä becomes ä, a final capital sigma the final sigma.
    ASSERT_TRUE(json::parse(reg("Ä", "ÄRGER@x", "password1"))["success"]);
    ASSERT_TRUE(json::parse(reg("Σ", "ΟΔΟΣ@X", "password1"))["success"]);
    // Ids above 1 skip the first account, and ordering by id lists the two new rows in
    // registration order, both stored lower-cased.
    EXPECT_EQ(sql("SELECT email FROM users WHERE id > 1 ORDER BY id"), "ärger@x\nοδος@x\n");
    EXPECT_TRUE(json::parse(login("ärger@X", "password1"))["success"]);
    // Once the blanks are trimmed, this address equals the stored one, so registration is refused
    // with the duplicate text instead of creating a second row.
    EXPECT_EQ(reg("Other", " ärger@x ", "password2"),
              failure("This email is already registered. Please sign in instead."));
}

// Length is counted in code points, not bytes: seven two-byte letters are 14 bytes yet refused,
// four emoji are 16 bytes but only 4 characters, and eight blanks pass because nothing is trimmed.
TEST_F(Accounts, PasswordRulesCountCodePointsAndNeverTrim) {
    struct Case {
        const char* label;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"7 ASCII", "abcdefg", false},
        {"8 ASCII", "abcdefgh", true},
        {"7 two-byte letters (14 bytes)", "ÄÖÜäöüß", false},
        {"8 two-byte letters", "ÄÖÜäöüßé", true},
        {"4 four-byte symbols (16 bytes)", "😀😀😀😀", false},
        {"8 blanks", "        ", true},
    };
    // Each case gets its own address (p0@x, p1@x and so on), which makes the blanks case p5@x, the
    // address the checks after the loop sign in to.
    int n = 0;
    for (const auto& c : cases) {
        const std::string email = "p" + std::to_string(n++) + "@x";
        const std::string answer = reg("P", email, c.password);
        if (!c.accepted) {
            EXPECT_EQ(answer, failure("Password must be at least 8 characters")) << c.label;
            continue;
        }
        EXPECT_TRUE(json::parse(answer)["success"]) << c.label;
        // An accepted password must also sign in with the same bytes, which shows the stored hash
        // covers the password exactly as it was sent.
        EXPECT_TRUE(json::parse(login(email, c.password))["success"]) << c.label;
    }
    // A password of blanks is not trimmed: one blank less or more does not sign in.
    EXPECT_EQ(login("p5@x", "       "), failure("Invalid email or password"));
    EXPECT_EQ(login("p5@x", "         "), failure("Invalid email or password"));
}

TEST_F(Accounts, FailuresAnswerTheirTextsWithNullFields) {
    ASSERT_TRUE(json::parse(reg("Bo", "bo@x", "right-password"))["success"]);
    struct Case {
        const char* label;
        std::string answer;
        std::string expected;
    };
    // The calls run while the array is built, left to right, after Bo exists. Every registration
    // here is refused, so c@x is never created and no later case meets the duplicate message.
    const Case cases[] = {
        {"login empty e-mail", login("", "pw"), "Email and password are required"},
        {"login blank e-mail", login(" \u00a0 ", "pw"), "Email and password are required"},
        {"login empty password", login("bo@x", ""), "Email and password are required"},
        {"unknown e-mail", login("nobody@x", "right-password"), "Invalid email or password"},
        {"wrong password", login("bo@x", "wrong-password"), "Invalid email or password"},
        {"blank full name", reg(" \u3000 ", "c@x", "password"), "All fields are required"},
        {"empty password", reg("C", "c@x", ""), "All fields are required"},
        {"blank e-mail", reg("C", "  ", "password"), "All fields are required"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer, failure(c.expected)) << c.label;

    // Deactivated: the same answer for a right and a wrong password.
    sql("UPDATE users SET is_active = 0 WHERE email = 'bo@x'");
    // Both passwords get the deactivated text, so the reply does not tell whether the password was
    // right.
    for (const char* pw : {"right-password", "wrong-password"})
        EXPECT_EQ(login("bo@x", pw), failure("Your account has been deactivated. Contact support.")) << pw;
    // Any other value counts as active.
    sql("UPDATE users SET is_active = 7 WHERE email = 'bo@x'");
    EXPECT_TRUE(json::parse(login("bo@x", "right-password"))["success"]);
    // A stored value of another kind is an unreadable row: the generic answer.
    sql("UPDATE users SET is_active = 'yes' WHERE email = 'bo@x'");
    // The text 'yes' is not an integer, and the row gives the generic text rather than the
    // deactivated text or an error.
    EXPECT_EQ(login("bo@x", "right-password"), failure("Invalid email or password"));
    // A password_hash that does not parse as an encoded hash also gives the generic text.
    sql("UPDATE users SET is_active = 1, password_hash = 'not a PHC string' WHERE email = 'bo@x'");
    EXPECT_EQ(login("bo@x", "right-password"), failure("Invalid email or password"));
}

TEST_F(Accounts, StoredHashIsArgon2idWithTheFixedParametersAndOutsideToolsAgree) {
    ASSERT_TRUE(json::parse(reg("H", "h@x", "correct horse"))["success"]);
    std::string phc = sql("SELECT password_hash FROM users");
    phc.pop_back();  // newline
    // sql() ends its output with a newline, which is removed above. 97 is the 31-character prefix
    // checked next plus 66 characters: a 16-byte salt in unpadded base64 (22), a '$' and a 32-byte
    // hash (43).
    EXPECT_EQ(phc.size(), 97u);
    EXPECT_TRUE(phc.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << phc;
    // verify raises on a mismatch, so the interpreter exits with 0 only when the python argon2
    // library accepts the stored string for this password. The next check adds one trailing space
    // and expects a failure.
    EXPECT_EQ(sh("/usr/bin/python3 -c 'import sys, argon2; argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2])' " +
                 quote(phc) + " " + quote("correct horse"))
                  .rc,
              0);
    EXPECT_NE(sh("/usr/bin/python3 -c 'import sys, argon2; argon2.PasswordHasher().verify(sys.argv[1], sys.argv[2])' " +
                 quote(phc) + " " + quote("correct horse ") + " 2>/dev/null")
                  .rc,
              0);

    // Hashes made elsewhere with other parameters still verify: the string's own are used.
    auto other = sh("printf %s " + quote("battery staple") + " | argon2 saltsaltsalt -id -t 3 -k 8192 -p 2 -l 24 -e");
    ASSERT_EQ(other.rc, 0);
    // argon2 -e prints only the encoded string, and its newline is dropped before storing. This
    // hash uses 3 passes, 8192 KiB, 2 lanes and a 24-byte output, none of them the fixed
    // parameters.
    other.out.pop_back();
    sql("UPDATE users SET password_hash = " + quote(other.out) + "");
    EXPECT_TRUE(json::parse(login("h@x", "battery staple"))["success"]) << other.out;
    EXPECT_EQ(login("h@x", "correct horse"), failure("Invalid email or password"));
    auto argon2i = sh("printf %s pw12345678 | argon2 saltsaltsalt -i -e");
    argon2i.out.pop_back();
    sql("UPDATE users SET password_hash = " + quote(argon2i.out) + "");
    // An argon2i string with the tool's default parameters is accepted too, so the variant is also
    // taken from the string.
    EXPECT_TRUE(json::parse(login("h@x", "pw12345678"))["success"]) << argon2i.out;
}

TEST_F(Accounts, SessionsStoreTheTokenDigestValidForThirtyDays) {
    auto r = json::parse(reg("S", "s@x", "password"));
    ASSERT_TRUE(r["success"]);
    const std::string token = r["token"];
    // The token has the shape of a version 4 UUID: a 4 opens the third group, and 8, 9, a or b
    // opens the fourth.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << token;
    EXPECT_EQ(sql("SELECT last_login_at IS NULL FROM users"), "1\n");

    // The table holds the SHA-256 of the token, never the token.
    auto digest = sh("printf %s " + quote(token) + " | sha256sum | cut -d' ' -f1").out;
    // sha256sum prints the digest and then the input name, and cut keeps only the digest. sh keeps
    // the newline, which matches the newline sql() puts after the row.
    EXPECT_EQ(sql("SELECT token FROM sessions"), digest);
    EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE token = " + quote(token)), "0\n");
    // 30 days × 86400 seconds = 2592000. The round absorbs julianday's fractional error, and
    // created_at carries a +00:00 offset.
    EXPECT_EQ(sql("SELECT CAST(round((julianday(expires_at) - julianday(created_at)) * 86400) AS INTEGER), "
                  "created_at LIKE '%+00:00' FROM sessions"),
              "2592000|1\n");

    auto l = json::parse(login("s@x", "password"));
    ASSERT_TRUE(l["success"]);
    EXPECT_NE(l["token"], token);
    // Sign-in adds a second session rather than replacing the first, giving two rows with distinct
    // digests.
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT token) FROM sessions WHERE user_id = " +
                  std::to_string(l["user_id"].get<int64_t>())),
              "2|2\n");
    EXPECT_EQ(sql("SELECT last_login_at LIKE '____-__-__T__:__:__%+00:00' FROM users"), "1\n");

    // A session row that cannot be stored costs only the token.
    sql("CREATE TRIGGER no_sessions BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The trigger aborts every insert into sessions, yet sign-in still succeeds with the user's id
    // and a null token.
    l = json::parse(login("s@x", "password"));
    EXPECT_TRUE(l["success"]);
    EXPECT_TRUE(l["token"].is_null());
    EXPECT_EQ(l["user_id"], r["user_id"]);
    auto r2 = json::parse(reg("T", "t@x", "password"));
    EXPECT_TRUE(r2["success"]);
    EXPECT_TRUE(r2["token"].is_null());
    // Registration likewise succeeds with a null token, and the user row stays even though its
    // session insert failed.
    EXPECT_EQ(sql("SELECT count(*) FROM users WHERE email = 't@x'"), "1\n");
}

TEST_F(Accounts, PayloadFormsAndDatabaseErrors) {
    ASSERT_TRUE(json::parse(reg("A", "a@x", "password"))["success"]);
    EXPECT_TRUE(json::parse(call("login_user", R"({"payload":["a@x","password"]})").text)["success"]);
    struct Case {
        const char* args;
        const char* rejection;
    };
    // Too few or too many array elements, a null password and a missing payload are all rejected.
    // nullptr marks a case whose rejection text is not compared.
    const Case cases[] = {
        {R"({"payload":["a@x"]})",
         "invalid args `payload` for command `login_user`: invalid length 1, expected struct LoginRequest with 2 elements"},
        {R"({"payload":["a@x","password","x"]})",
         "invalid args `payload` for command `login_user`: invalid length 3, expected fewer elements in array"},
        {R"({"payload":{"email":"a@x","password":null}})", nullptr},
        {R"({})", "invalid args `payload` for command `login_user`: command login_user missing required key payload"},
    };
    for (const auto& c : cases) {
        auto a = call("login_user", c.args);
        EXPECT_FALSE(a.ok) << c.args;
        if (c.rejection) {
            EXPECT_EQ(a.text, c.rejection);
        }
    }
    auto dup = call("register_user", R"({"payload":["A","a@x","password","extra"]})");
    EXPECT_FALSE(dup.ok);

    // The data folder cannot be made: a file stands where it should be.
    write_file(home_ / "blocked", "");
    // With XDG_DATA_HOME pointing at a regular file, the data folder under it cannot be created.
    // Both commands still resolve with a JSON reply whose message starts with "Database error: ".
    setenv("XDG_DATA_HOME", (home_ / "blocked").c_str(), 1);
    EXPECT_TRUE(json::parse(login("a@x", "password"))["message"].get<std::string>().starts_with("Database error: "));
    EXPECT_TRUE(
        json::parse(reg("A", "b@x", "password"))["message"].get<std::string>().starts_with("Database error: "));
}

// Registrations of one address at the same moment: one account, and every
// other caller hears that the address is taken, never the database's text.
TEST_F(Accounts, SimultaneousRegistrationsOfOneAddress) {
    constexpr int kCallers = 6;
    for (int round = 0; round < 3; ++round) {
        const std::string email = "race" + std::to_string(round) + "@example.com";
        std::vector<std::future<std::string>> answers;
        // The lambda captures email by reference, and every future is waited on below, before
        // email goes out of scope.
        for (int i = 0; i < kCallers; ++i)
            answers.push_back(std::async(std::launch::async, [&] { return reg("Racer", email, "password123"); }));
        // Exactly one caller may succeed, and every other reply must be the duplicate text, not a
        // database error text.
        int created = 0;
        for (auto& a : answers) {
            const auto reply = json::parse(a.get());
            if (reply["success"] == true) ++created;
            else EXPECT_EQ(reply["message"], "This email is already registered. Please sign in instead.") << reply;
        }
        EXPECT_EQ(created, 1);
        // The count comes from the sqlite3 tool reading the database file directly, independent of
        // the replies.
        EXPECT_EQ(sh("sqlite3 " + quote(db_file().string()) + " \"SELECT count(*) FROM users WHERE email = '" + email +
                     "'\"")
                      .out,
                  "1\n");
    }
}
