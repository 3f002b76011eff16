// session_start, session_sign and session_end against the stand-in engine.
#include "harness.hpp"

#include "lib/debug_text.hpp"

using namespace sealdesk::test;

namespace {

// Fixture that builds session payloads from a two-page PDF in base64, merged with the caller's
// extra fields by sign_payload.
class Session : public CommandTest {
protected:
    json start_payload(const json& extra = json::object()) {
        json p = sign_payload(base64(make_pdf(2)), extra);
        return p;
    }
    // Adds the session_token that session_sign needs; a usable token comes from an earlier
    // session_start reply.
    json sign_payload_with(const std::string& token, const json& extra = json::object()) {
        json p = start_payload(extra);
        p["session_token"] = token;
        return p;
    }
};

}  // namespace

TEST_F(Session, ABatchSignsEveryDocumentAndRecordsIt) {
    auto& standin = engine();
    const int user = add_user("s@example.com");
    auto start = call("session_start", {{"payload", start_payload({{"doc_title", "first"}, {"user_id", user},
                                                                     {"boxes", json::array({box(2)})}})}});
    ASSERT_TRUE(start.ok) << start.text;
    const auto started = start.value();
    ASSERT_TRUE(started["success"].get<bool>()) << start.text;
    EXPECT_EQ(started["message"], "Session started, 1st PDF signed");
    const std::string token = started["session_token"].get<std::string>();
    // The reply's token must be the one the engine sent back, which the engine's first recorded
    // request shows.
    EXPECT_EQ(token, standin.requests().at(0)["session_token"].get<std::string>());
    // Checked in the raw text so the first keys keep the order success, message, session_token.
    EXPECT_TRUE(start.text.starts_with(R"({"success":true,"message":"Session started, 1st PDF signed","session_token":)")) << start.text;

    std::vector<json> signed_replies;
    for (const char* title : {"second", "third"}) {
        auto r = call("session_sign", {{"payload", sign_payload_with(token, {{"doc_title", title}, {"user_id", user}})}});
        ASSERT_TRUE(r.ok) << r.text;
        signed_replies.push_back(r.value());
        ASSERT_TRUE(signed_replies.back()["success"].get<bool>()) << r.text;
        EXPECT_EQ(signed_replies.back()["message"], "PDF signed with 1 signature(s)");
    }
    // session_end must come after the signs that use the token; it answers the text "true" when
    // the engine accepts it.
    auto end = call("session_end", {{"sessionToken", token}});
    EXPECT_EQ(end.text, "true");
    // The engine has forgotten the token: a second end is refused.
    EXPECT_EQ(call("session_end", {{"sessionToken", token}}).text, "false");

    const auto requests = standin.requests();
    // Five requests in order: start, two signs and two ends, so index 1 is the first sign and
    // index 3 the first end.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1]["path"], "/session/sign");
    // The token travels in each sign request's query string.
    EXPECT_EQ(requests[1]["query"], "token=" + token);
    EXPECT_EQ(requests[3]["path"], "/session/end");
    // meta is a JSON text stored inside the request record, so it is parsed a second time.
    const auto meta = json::parse(requests[0]["meta"].get<std::string>());
    EXPECT_EQ(meta["placement_mode"], "custom");
    EXPECT_EQ(meta["document_name"], "first");

    // Every document of the batch gets its own row; ordered by id, the start's document comes
    // first and "third" last.
    const auto rows = sql("SELECT id, title, signed_path, sign_method, page_count FROM documents ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["id"], started["document_id"]);
    EXPECT_EQ(rows[0]["signed_path"], started["signed_path"]);
    EXPECT_EQ(rows[0]["page_count"], 2);
    // "DSC Token" is the label for mode dsc, which the start log line below shows was this batch's
    // mode.
    EXPECT_EQ(rows[0]["sign_method"], "DSC Token");
    EXPECT_EQ(rows[2]["title"], "third");
    EXPECT_EQ(rows[2]["id"], signed_replies[1]["document_id"]);
    // One saved file for each of the three signed documents.
    EXPECT_EQ(files_in(signed_dir()).size(), 3u);

    // The token appears in the log only as its fingerprint.
    EXPECT_EQ(log_text().find(token), std::string::npos);
    // The token appears only as its fingerprint, and the title is logged in the Some("...") form.
    EXPECT_EQ(log_lines_with("Session sign: token=" + sealdesk::fingerprint(token) + R"(, doc_title=Some("second"))")
                  .size(),
              1u);
    // Two end lines, one for each session_end call, the refused one included.
    EXPECT_EQ(log_lines_with("Session end: token=" + sealdesk::fingerprint(token)).size(), 2u);
    EXPECT_EQ(log_lines_with(R"(Session start: mode=dsc, 1 boxes, doc_title=Some("first"))").size(), 1u);
}

// Each command's connection is its own and closes with it: after a batch
// app.db alone holds every row, on the default rollback journal.
TEST_F(Session, ABatchLeavesEveryRowInAppDbOnTheRollbackJournal) {
    // Called only so an engine is running; the handle itself is not needed.
    engine();
    const int user = add_user("w@example.com");
    auto start = call("session_start", {{"payload", start_payload({{"doc_title", "first"}, {"user_id", user}})}});
    ASSERT_TRUE(start.ok) << start.text;
    const std::string token = start.value()["session_token"].get<std::string>();
    for (const char* title : {"second", "third"}) {
        auto r = call("session_sign", {{"payload", sign_payload_with(token, {{"doc_title", title}, {"user_id", user}})}});
        ASSERT_TRUE(r.value()["success"].get<bool>()) << r.text;
    }
    EXPECT_EQ(call("session_end", {{"sessionToken", token}}).text, "true");

    EXPECT_EQ(run("sqlite3 " + shell_quote(database().string()) + " 'PRAGMA journal_mode'"), "delete\n");
    // No -wal, -shm or -journal file remains, so app.db by itself holds everything.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(database().string() + suffix));
    const fs::path copy = home() / "copy.db";
    // The copy holds only the main file, so reading all three rows and passing integrity_check
    // shows nothing was left in side files.
    fs::copy_file(database(), copy);
    EXPECT_EQ(run("sqlite3 -readonly " + shell_quote(copy.string()) + " 'SELECT title FROM documents ORDER BY id'"),
              "first\nsecond\nthird\n");
    int status = -1;
    EXPECT_EQ(run("sqlite3 " + shell_quote(copy.string()) + " 'PRAGMA integrity_check'", &status), "ok\n");
    EXPECT_EQ(status, 0);
}

// An earlier build left app.db in write-ahead-log mode, its last row still
// in the log (the process ended without closing). The first opening folds
// the log in and switches the file back, once.
TEST_F(Session, AFileLeftInWriteAheadLogModeIsSwitchedBackOnce) {
    const int user = add_user("old@example.com");
    const std::string db = database().string();
    // The Python child switches to WAL, commits one row and leaves through os._exit, which skips
    // closing the connection, so the row stays only in the -wal file.
    ASSERT_EQ(run("python3 -c " + shell_quote("import os, sqlite3, sys\n"
                                              "c = sqlite3.connect(sys.argv[1])\n"
                                              "c.execute('PRAGMA journal_mode=WAL')\n"
                                              "c.execute(\"INSERT INTO documents (user_id, title, signed_path, "
                                              "sign_method, created_at) VALUES (" + std::to_string(user) +
                                              ", 'kept', '/x', 'Image', 'now')\")\n"
                                              "c.commit()\n"
                                              "os._exit(0)\n") +
                  " " + shell_quote(db)),
              "");
    // Confirms the setup really left a nonempty log before any command opens the file.
    ASSERT_GT(fs::file_size(db + "-wal"), 0u);

    // Two commands: the first folds the log in and switches the mode, the second must find the
    // rollback journal already, as the single log line checked below shows.
    for (int i = 0; i < 2; ++i) {
        auto listed = call("get_document_count", {{"userId", user}});
        EXPECT_EQ(listed.text, "1");
    }
    EXPECT_EQ(run("sqlite3 " + shell_quote(db) + " 'PRAGMA journal_mode'"), "delete\n");
    EXPECT_FALSE(fs::exists(db + "-wal"));
    EXPECT_FALSE(fs::exists(db + "-shm"));
    // Read without side files, the row once held only in the log is now in the main file.
    EXPECT_EQ(run("sqlite3 -readonly " + shell_quote(db) + " 'SELECT title FROM documents'"), "kept\n");
    EXPECT_EQ(log_lines_with("switched back from write-ahead-log mode to the rollback journal").size(), 1u) << log_text();
}

TEST_F(Session, StartTakesOnlyAUsableTokenHeader) {
    struct Case {
        const char* name;
        json answer;                          // scripted /session/start answer
        std::optional<std::string> token;     // none: the start fails
        std::string message;
    };
    // A header with a 0x80 byte or a control byte other than tab counts as no header, an empty
    // value is accepted, and of repeated headers the first is taken.
    const Case cases[] = {
        {"header missing", {{"token_header", json::array()}}, std::nullopt, "No session token returned by Java"},
        {"empty value", {{"token_header", {""}}}, "", "Session started, 1st PDF signed"},
        {"a 0x80 byte", {{"token_header_hex", {"61 80 62"}}}, std::nullopt, "No session token returned by Java"},
        {"a control byte", {{"token_header_hex", {"61 01 62"}}}, std::nullopt, "No session token returned by Java"},
        {"a tab", {{"token_header_hex", {"61 09 62"}}}, "a\tb", "Session started, 1st PDF signed"},
        {"repeated header", {{"token_header", {"first-token", "second-token"}}}, "first-token",
         "Session started, 1st PDF signed"},
        {"500 without header", {{"status", 500}, {"body", "PIN locked"}, {"token_header", json::array()}},
         std::nullopt, "Java error 500 Internal Server Error: PIN locked"},
        {"500 whose body breaks off", {{"status", 500}, {"cut_body", true}}, std::nullopt,
         "Java error 500 Internal Server Error: "},
        {"422 for this file", {{"status", 422}, {"body", "Signing failed: The box is too small"}}, std::nullopt,
         "Java error 422 Unprocessable Entity: The box is too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp give every case a fresh home, database and engine, so rows, files
        // and requests of earlier cases are not counted.
        TearDown();
        SetUp();
        const int user = add_user("t@example.com");
        // Only /session/start is scripted, with this case's answer.
        engine().script({{"/session/start", c.answer}});
        auto r = call("session_start", {{"payload", start_payload({{"user_id", user}})}});
        // A failed start still resolves with a reply object, so r.ok holds and the failure shows
        // in success.
        ASSERT_TRUE(r.ok) << r.text;
        const auto reply = r.value();
        EXPECT_EQ(reply["message"], c.message);
        // success is true exactly when the case expects a token.
        EXPECT_EQ(reply["success"].get<bool>(), c.token.has_value());
        if (c.token) {
            EXPECT_EQ(reply["session_token"], *c.token);
            EXPECT_EQ(sql("SELECT id FROM documents").size(), 1u);
        } else {
            for (const char* key : {"session_token", "signed_pdf_base64", "signed_path", "document_id"})
                EXPECT_TRUE(reply[key].is_null()) << key;
            // The page goes on with the next file only past the engine's own refusal of this one.
            EXPECT_EQ(reply["engine_status"], c.answer.contains("status") ? c.answer["status"] : json(nullptr));
            EXPECT_TRUE(files_in(signed_dir()).empty());
            EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);
            // session_start logs nothing for its failures.
            EXPECT_TRUE(log_lines_with("Sign error").empty());
        }
    }
}

TEST_F(Session, WithoutEngine) {
    // With no engine, each command fails at its first request to it.
    no_engine();
    auto start = call("session_start", {{"payload", start_payload()}}).value();
    EXPECT_FALSE(start["success"].get<bool>());
    EXPECT_TRUE(start["message"].get<std::string>().starts_with("Failed to call Java engine: ")) << start;
    // session_start's message lacks the closing "Is the engine running?" that sign_pdf_with_image
    // adds to the same failure.
    EXPECT_FALSE(start["message"].get<std::string>().ends_with("Is the engine running?"));
    EXPECT_TRUE(start["engine_status"].is_null());
    EXPECT_TRUE(log_lines_with("Sign error").empty());

    auto sign = call("session_sign", {{"payload", sign_payload_with("tok")}}).value();
    EXPECT_FALSE(sign["success"].get<bool>());
    EXPECT_TRUE(sign["message"].get<std::string>().starts_with("Failed to call Java: ")) << sign;
    // Unlike session_start, session_sign logs its failure, once.
    EXPECT_EQ(log_lines_with("Sign error: Failed to call Java: ").size(), 1u);

    EXPECT_EQ(call("session_end", {{"sessionToken", "tok"}}).text, "false");
    // No command created the database file while the engine was absent.
    EXPECT_FALSE(fs::exists(database()));
}

TEST_F(Session, SignFailuresAnswerTheirText) {
    auto& standin = engine();
    // A 500 whose body breaks off leaves nothing after the status, where sign_pdf_with_image
    // writes "<no body>" instead.
    standin.script({{"/session/sign", {{"status", 500}, {"cut_body", true}}}});
    auto cut = call("session_sign", {{"payload", sign_payload_with("whatever")}}).value();
    EXPECT_EQ(cut["message"], "Java error 500 Internal Server Error: ");

    // An empty script returns the engine to its default answers for the calls below.
    standin.script(json::object());
    auto bad = call("session_sign", {{"payload", sign_payload_with("t", {{"pdf_base64", "QUI"}})}}).value();
    EXPECT_EQ(bad["message"], "Invalid PDF data: base64 decode failed: Invalid padding");
    // An unknown token is the engine's to refuse; it arrives percent-encoded.
    auto stale = call("session_sign", {{"payload", sign_payload_with("a&b+c d")}}).value();
    EXPECT_FALSE(stale["success"].get<bool>());
    EXPECT_TRUE(stale["message"].get<std::string>().starts_with("Java error 422 Unprocessable Entity: ")) << stale;
    // The two requests are the cut 500 and the unknown token; invalid base64 is refused before any
    // request.
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 2u);  // nothing sent for the bad base64
    EXPECT_EQ(requests[1]["query"], "token=a%26b%2Bc%20d");
    EXPECT_TRUE(files_in(signed_dir()).empty());
}

TEST_F(Session, UnwritableFileIsReportedAndTheTokenKept) {
    auto& standin = engine();
    const int user = add_user("w@example.com");
    fs::create_directories(signed_dir().parent_path());
    // A plain file at the signed folder's path makes writing the signed file fail after the engine
    // has already signed.
    write_file(signed_dir(), "not a folder");

    auto start = call("session_start", {{"payload", start_payload({{"user_id", user}})}}).value();
    EXPECT_FALSE(start["success"].get<bool>());
    EXPECT_TRUE(start["message"].get<std::string>().starts_with("Failed to write signed file: ")) << start;
    // The token is still returned on this failure, so the page can sign further files and end the
    // session.
    const std::string token = start["session_token"].get<std::string>();
    EXPECT_EQ(token, standin.requests().at(0)["session_token"].get<std::string>());
    EXPECT_TRUE(start["signed_path"].is_null());

    auto sign = call("session_sign", {{"payload", sign_payload_with(token, {{"user_id", user}})}}).value();
    EXPECT_FALSE(sign["success"].get<bool>());
    EXPECT_TRUE(sign["message"].get<std::string>().starts_with("Failed to write signed file: ")) << sign;
    EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);
    // The engine still holds the token, so end answers "true".
    EXPECT_EQ(call("session_end", {{"sessionToken", token}}).text, "true");
}

TEST_F(Session, ArgumentsAreReadStrictly) {
    engine();
    // The payload is read as a positional array; ten elements against a struct of eleven fields is
    // refused with both counts.
    auto ten = call("session_start", {{"payload", json::array({"", "", json::array(), nullptr, "dsc", nullptr, nullptr,
                                                               nullptr, nullptr, nullptr})}});
    EXPECT_FALSE(ten.ok);
    EXPECT_EQ(ten.text, "invalid args `payload` for command `session_start`: invalid length 10, expected struct "
                        "SessionStartRequest with 11 elements");
    auto null_token = call("session_end", {{"sessionToken", nullptr}});
    EXPECT_FALSE(null_token.ok);
    EXPECT_EQ(null_token.text,
              "invalid args `sessionToken` for command `session_end`: invalid type: null, expected a string");
    // Neither refused call reached the engine.
    EXPECT_TRUE(engine().requests().empty());
}
