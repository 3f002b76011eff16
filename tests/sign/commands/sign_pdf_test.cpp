// sign_pdf_with_image against the stand-in engine.
#include "harness.hpp"

#include "lib/db.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

using namespace sealdesk::test;

namespace {

// The reply's base64 decoded by coreutils, compared with the saved file by cmp.
void expect_file_holds_reply(const fs::path& dir, const json& reply) {
    // Writes the reply's base64 into a file in dir, decodes it with base64 -d and pipes the bytes
    // into cmp against signed_path; cmp exits 0 only when both are equal.
    const fs::path b64 = dir / "reply.b64";
    write_file(b64, reply["signed_pdf_base64"].get<std::string>());
    int status = -1;
    run("base64 -d " + shell_quote(b64.string()) + " | cmp - " + shell_quote(reply["signed_path"].get<std::string>()),
        &status);
    EXPECT_EQ(status, 0) << "saved file differs from the reply's bytes";
    fs::remove(b64);
}

// Fixture that adds nothing to CommandTest; every test uses its helpers directly.
class SignPdf : public CommandTest {};

}  // namespace

TEST_F(SignPdf, SignsSavesAndRecordsTheDocument) {
    auto& standin = engine();
    const int user = add_user("a@example.com");
    const auto pdf = make_pdf(3);
    // Two boxes, on pages 3 and 1, with mode image_dsc and the image given as a data URL.
    auto r = call("sign_pdf_with_image",
                  {{"payload", sign_payload(base64(pdf), {{"boxes", json::array({box(3), box(1)})},
                                                          {"doc_title", "Q3 report"},
                                                          {"mode", "image_dsc"},
                                                          {"image_base64", "data:image/png;base64,iVBORw0KGgo="},
                                                          {"user_id", user},
                                                          {"reason", "Approval"}})}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto reply = r.value();
    ASSERT_TRUE(reply["success"].get<bool>()) << r.text;
    // The count in the message is the number of boxes, two here.
    EXPECT_EQ(reply["message"], "PDF signed successfully with 2 signature(s)");
    // Keys in the reply's own order.
    EXPECT_TRUE(r.text.starts_with(R"({"success":true,"message":"PDF signed s)")) << r.text;

    const fs::path path = reply["signed_path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), signed_dir());
    // The file name is the title with its space turned into an underscore, an eight-digit date, a
    // six-digit time and _signed.pdf.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(Q3_report_\d{8}_\d{6}_signed\.pdf)")))
        << path;
    // home() serves as scratch space for the decoded comparison.
    expect_file_holds_reply(home(), reply);
    int status = -1;
    // qpdf --check must exit 0, so the saved file is a well-formed PDF.
    run("qpdf --check " + shell_quote(path.string()) + " >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0);

    const auto rows = sql("SELECT id, user_id, title, signed_path, sign_method, page_count, created_at, is_batch, "
                          "file_count, original_path FROM documents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], reply["document_id"]);
    EXPECT_EQ(rows[0]["user_id"], user);
    EXPECT_EQ(rows[0]["title"], "Q3 report");
    EXPECT_EQ(rows[0]["signed_path"], path.string());
    // "Image + DSC" is the label that mode image_dsc maps to.
    EXPECT_EQ(rows[0]["sign_method"], "Image + DSC");
    EXPECT_EQ(rows[0]["page_count"], 3);
    EXPECT_EQ(rows[0]["is_batch"], 0);
    EXPECT_EQ(rows[0]["file_count"], 1);
    EXPECT_TRUE(rows[0]["original_path"].is_null());
    // created_at carries the +00:00 offset, a UTC time.
    EXPECT_TRUE(rows[0]["created_at"].get<std::string>().ends_with("+00:00"));

    // What the engine received.
    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/sign");
    EXPECT_EQ(requests[0]["status"], 200);
    const auto meta = json::parse(requests[0]["meta"].get<std::string>());
    // The data-URL prefix is stripped from image_base64 before it reaches the engine.
    EXPECT_EQ(meta["image_base64"], "iVBORw0KGgo=");
    EXPECT_EQ(meta["document_name"], "Q3 report");
    EXPECT_EQ(meta["placement_mode"], "custom");
    EXPECT_EQ(meta["appearance_style"], "corvane");
    EXPECT_EQ(meta["show_verified_badge"], true);
    EXPECT_EQ(meta["reason"], "Approval");
    // location and cert_alias, never given, are left out of meta rather than sent as null.
    EXPECT_FALSE(meta.contains("location"));
    EXPECT_FALSE(meta["positions"][0].contains("cert_alias"));
    // Checked in the raw text so the numbers keep exactly this written form.
    EXPECT_NE(requests[0]["meta"].get<std::string>().find(R"("width":148.75,"height":67.36)"), std::string::npos);

    // show_verified_badge was not given, so it is logged as None.
    EXPECT_EQ(log_lines_with(R"(Sign request received: mode=image_dsc, 2 boxes, doc_title=Some("Q3 report"), )"
                             R"(show_verified_badge=None)")
                  .size(),
              1u);
    // The logged size is the byte count of the PDF sent, the same as make_pdf's output.
    EXPECT_EQ(log_lines_with("PDF size: " + std::to_string(pdf.size()) + " bytes").size(), 1u);
    EXPECT_EQ(log_lines_with("Java responded with status: 200 OK").size(), 1u);
    EXPECT_EQ(log_lines_with("Signed PDF saved to: " + path.string()).size(), 1u);
    EXPECT_EQ(log_lines_with("History record inserted for user_id=" + std::to_string(user)).size(), 1u);
}

// The signer chosen for every box signs as any one-signer signing: title-named file, a row.
TEST_F(SignPdf, TheSignerChosenForTheBoxesReachesTheEngineAndTheDocumentIsRecorded) {
    auto& standin = engine();
    const int user = add_user("c@example.com");
    auto r = call("sign_pdf_with_image",
                  {{"payload", sign_payload(base64(make_pdf(2)),
                                            {{"boxes", json::array({box(1, "standin-signer-2"), box(2, "standin-signer-2")})},
                                             {"doc_title", "Lease"},
                                             {"user_id", user}})}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto reply = r.value();
    ASSERT_TRUE(reply["success"].get<bool>()) << r.text;
    const fs::path path = reply["signed_path"].get<std::string>();
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(Lease_\d{8}_\d{6}_signed\.pdf)"))) << path;
    const auto rows = sql("SELECT id, title, signed_path, sign_method FROM documents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], reply["document_id"]);
    EXPECT_EQ(rows[0]["signed_path"], path.string());
    // With one signer the row looks like any dsc signing, labelled "DSC Token".
    EXPECT_EQ(rows[0]["sign_method"], "DSC Token");

    const auto requests = standin.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/sign");
    // cert_alias follows width and height as the last key of each position object.
    EXPECT_NE(requests[0]["meta"].get<std::string>().find(
                  R"("width":148.75,"height":67.36,"cert_alias":"standin-signer-2"})"),
              std::string::npos)
        << requests[0]["meta"];
    const auto meta = json::parse(requests[0]["meta"].get<std::string>());
    EXPECT_EQ(meta["positions"][1]["cert_alias"], "standin-signer-2");
}

TEST_F(SignPdf, AdditionalFieldsReachTheEngineInTheOrderTyped) {
    auto& standin = engine();
    // Built as text by hand: the dumped payload loses its closing brace, then custom_fields and a
    // new brace are appended, so the keys stay in the order typed.
    std::string payload = sign_payload(base64(make_pdf(1))).dump();
    payload.pop_back();
    payload += R"(,"custom_fields":{"Zeta":"last letter","Alpha":"first letter","Mid":"middle"}})";
    // call_text passes the arguments as written, so the order Zeta, Alpha, Mid reaches the engine
    // unchanged.
    auto r = call_text("sign_pdf_with_image", R"({"payload":)" + payload + "}");
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(r.value()["success"].get<bool>()) << r.text;
    const std::string meta = standin.requests().at(0)["meta"].get<std::string>();
    EXPECT_NE(meta.find(R"("custom_fields":{"Zeta":"last letter","Alpha":"first letter","Mid":"middle"})"),
              std::string::npos)
        << meta;
}

TEST_F(SignPdf, WithoutUserNoDatabaseIsOpenedAndTitleDefaults) {
    auto& standin = engine();
    // Anchor-text placement: no boxes, search fields passed on.
    auto r = call("sign_pdf_with_image",
                  {{"payload", sign_payload(base64(make_pdf(1)), {{"boxes", json::array()},
                                                                  {"placement_mode", "text"},
                                                                  {"search_text", "Signature:"},
                                                                  {"search_gap", 0},
                                                                  {"show_verified_badge", false}})}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto reply = r.value();
    ASSERT_TRUE(reply["success"].get<bool>()) << r.text;
    // With no boxes, zero signatures are counted.
    EXPECT_EQ(reply["message"], "PDF signed successfully with 0 signature(s)");
    // Without user_id no row is written, so there is no document id.
    EXPECT_TRUE(reply["document_id"].is_null());
    // Without doc_title both the file name and meta's document_name fall back to "document".
    EXPECT_TRUE(fs::path(reply["signed_path"].get<std::string>()).filename().string().starts_with("document_"));
    // No user, so the database file is never created.
    EXPECT_FALSE(fs::exists(database()));
    const auto meta = json::parse(standin.requests().at(0)["meta"].get<std::string>());
    EXPECT_EQ(meta["document_name"], "document");
    // search_gap 0 is passed on as 0 rather than dropped.
    EXPECT_EQ(meta["search_gap"], 0);
    EXPECT_EQ(meta["positions"], json::array());
    // A badge flag given as false is logged as Some(false).
    EXPECT_EQ(log_lines_with("show_verified_badge=Some(false)").size(), 1u);
    EXPECT_TRUE(log_lines_with("History record").empty());
}

TEST_F(SignPdf, FailuresAnswerTheirTextAndLeaveNothing) {
    struct Case {
        const char* name;
        json script;           // the stand-in's answers; null: no engine at all
        std::string pdf_base64;
        std::string prefix;    // the message begins so ...
        std::string suffix;    // ... and ends so
        bool reaches_engine;
    };
    // One valid one-page PDF in base64, shared by every case that needs readable data.
    const std::string good = base64(make_pdf(1));
    const Case cases[] = {
        {"engine not running", nullptr, good, "Failed to call Java engine: ", ". Is the engine running?", false},
        {"500 with a body", {{"/sign", {{"status", 500}, {"body", "Token not present"}}}}, good,
         "Java error 500 Internal Server Error: Token not present", "", true},
        {"500 whose body breaks off", {{"/sign", {{"status", 500}, {"cut_body", true}}}}, good,
         "Java error 500 Internal Server Error: <no body>", "", true},
        {"2xx whose body breaks off", {{"/sign", {{"cut_body", true}}}}, good, "Failed to read response: ", "", true},
        {"bad base64", json::object(), "JVBERi0x!", "Invalid PDF data: base64 decode failed: Invalid symbol 33, offset 8.",
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown then SetUp give each case a fresh home, database, log and engine.
        TearDown();
        SetUp();
        const int user = add_user("u@example.com");
        if (c.script.is_null()) no_engine();
        else engine().script(c.script);

        auto r = call("sign_pdf_with_image", {{"payload", sign_payload(c.pdf_base64, {{"user_id", user}})}});
        ASSERT_TRUE(r.ok) << r.text;
        const auto reply = r.value();
        EXPECT_FALSE(reply["success"].get<bool>());
        const auto message = reply["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(c.prefix)) << message;
        EXPECT_TRUE(message.ends_with(c.suffix)) << message;
        // On every failure the three result fields are all null.
        EXPECT_TRUE(reply["signed_pdf_base64"].is_null() && reply["signed_path"].is_null() &&
                    reply["document_id"].is_null());
        // Each failure logs exactly one "Sign error: " line carrying the full message.
        EXPECT_EQ(log_lines_with("Sign error: " + message).size(), 1u);
        EXPECT_TRUE(files_in(signed_dir()).empty());
        EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);
        // With no engine there are no recorded requests to count.
        if (!c.script.is_null()) {
            // Invalid base64 is refused before sending; the other scripted cases reach the engine
            // once.
            EXPECT_EQ(engine().requests().size(), c.reaches_engine ? 1u : 0u);
        }
    }
}

TEST_F(SignPdf, UnwritableFileIsAFailureWithoutRow) {
    engine();
    const int user = add_user("u@example.com");
    // A plain file where the folder should be.
    fs::create_directories(signed_dir().parent_path());
    write_file(signed_dir(), "not a folder");
    auto r = call("sign_pdf_with_image", {{"payload", sign_payload(base64(make_pdf(1)), {{"user_id", user}})}});
    const auto reply = r.value();
    EXPECT_FALSE(reply["success"].get<bool>());
    // "Not a directory" because the folder's path names a plain file.
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Failed to write signed file: Not a directory"))
        << reply["message"];
    EXPECT_TRUE(reply["signed_pdf_base64"].is_null());
    EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);
}

TEST_F(SignPdf, SameTitleInTheSameSecondNeverReplacesAFile) {
    engine();
    // Files of earlier signings hold every name the next seconds could give.
    fs::create_directories(signed_dir());
    // Earlier names use UTC time from gmtime_r in the same YYYYmmdd_HHMMSS form as saved files.
    const auto now = std::chrono::system_clock::now();
    std::vector<fs::path> earlier;
    // Fifteen seconds of names are taken, so both signings, made within that window, find the
    // plain name used and need a numbered suffix.
    for (int s = 0; s < 15; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        earlier.push_back(signed_dir() / (std::string("minutes_") + stamp + "_signed.pdf"));
        write_file(earlier.back(), "earlier document");
    }
    std::vector<json> replies;
    for (int i = 0; i < 2; ++i) {
        auto r = call("sign_pdf_with_image",
                      {{"payload", sign_payload(base64(make_pdf(1 + i)), {{"doc_title", "minutes"}})}});
        replies.push_back(r.value());
        ASSERT_TRUE(replies.back()["success"].get<bool>()) << r.text;
    }
    // The two signings get different paths, -1 and -2 in either order.
    EXPECT_NE(replies[0]["signed_path"], replies[1]["signed_path"]);
    for (const auto& reply : replies) {
        EXPECT_TRUE(reply["signed_path"].get<std::string>().ends_with("_signed-1.pdf") ||
                    reply["signed_path"].get<std::string>().ends_with("_signed-2.pdf"))
            << reply["signed_path"];
        expect_file_holds_reply(home(), reply);
    }
    // Every earlier file still holds its own text, so none was replaced.
    for (const auto& p : earlier) EXPECT_EQ(read_file(p), "earlier document");
}

TEST_F(SignPdf, UnreadablePayloadRejectsTheCall) {
    engine();
    // The payload lacks boxes, so reading it fails before any request.
    auto r = call("sign_pdf_with_image", {{"payload", {{"pdf_base64", "QUJD"}, {"image_base64", ""}, {"mode", "dsc"}}}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "invalid args `payload` for command `sign_pdf_with_image`: missing field `boxes`");
    EXPECT_TRUE(engine().requests().empty());
    // Refused while the arguments are read, so nothing is logged.
    EXPECT_TRUE(log_text().empty());
}

namespace {

// Runs `body` with the database file read-only for this process: mode 0400,
// and for root, whom no mode stops, its folder mounted read-only in a private
// mount namespace of a child. What body returned; nullopt when no such mount
// can be made here.
std::optional<std::string> with_read_only_database(const fs::path& db, const std::function<std::string()>& body) {
    // Mode 0400 on the file alone stops writes for any user other than root.
    fs::permissions(db, fs::perms::owner_read);
    // For a user other than root the mode is enough, so body runs in this process.
    if (geteuid() != 0) return body();
    const std::string folder = db.parent_path().string();
    int out[2];
    // The pipe carries body's returned text from the child back to the parent.
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const char* dir = folder.c_str();
        // unshare gives the child its own mount namespace; marking / recursively private keeps
        // later mounts from reaching the parent; the folder is bind-mounted onto itself, then
        // remounted read-only. Any failing step exits with 77.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            _exit(77);
        // body runs in the child, so only the text it returns comes back; anything else it changes
        // in memory is lost on _exit.
        const std::string said = body();
        (void)!write(out[1], said.data(), said.size());
        _exit(0);
    }
    close(out[1]);
    std::string said;
    char buf[4096];
    // Reads until EOF, which comes once the child exits and its write end closes.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaped only after reading, so a child writing more than the pipe holds is never stuck
    // waiting.
    waitpid(pid, &status, 0);
    // Exit status 77 means no read-only mount could be made here.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
    return said;
}

// Another process (sqlite3) holds the database in a transaction begun
// EXCLUSIVE until this is dropped.
class LockHolder {
public:
    explicit LockHolder(const fs::path& db) {
        const fs::path ready = db.string() + ".held";
        // sqlite3 reads its commands from the pipe opened for writing; its output goes to
        // /dev/null.
        p_ = popen(("sqlite3 " + shell_quote(db.string()) + " >/dev/null").c_str(), "w");
        if (!p_) return;
        // The touch runs only after BEGIN EXCLUSIVE has been processed, so the ready file shows
        // the lock is held.
        std::fputs(("BEGIN EXCLUSIVE;\n.system touch " + shell_quote(ready.string()) + "\n").c_str(), p_);
        std::fflush(p_);
        // Waits up to 200 times 50 ms, ten seconds, for the ready file.
        for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held_ = fs::exists(ready);
    }
    ~LockHolder() {
        // pclose ends sqlite3's input and waits for it to exit, and the lock ends with it.
        if (p_) pclose(p_);
    }
    // Copying would let two holders pclose the same stream.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }

private:
    FILE* p_ = nullptr;
    bool held_ = false;
};

}  // namespace

// A history row that cannot be written costs the document id, never the
// signed document: both history routes warn with the database's own text and
// answer success, naming the saved file and saying in plain words why it is
// not in the history.
TEST_F(SignPdf, HistoryFailuresOnlyWarn) {
    enum class Cause { no_database, refused, read_only, busy };
    struct Case {
        const char* name;
        const char* command;
        Cause cause;
        std::string warning;  // the one warning line
        std::string reason;   // what the user reads
    };
    // Open failures warn differently per route, while insert failures share one text; each reason
    // maps to one plain phrase for the user.
    const Case cases[] = {
        {"inline route, database does not open", "sign_pdf_with_image", Cause::no_database,
         "Could not open DB for history insert: unable to open database file",
         "the history database could not be opened"},
        {"inline route, insert refused", "sign_pdf_with_image", Cause::refused,
         "Failed to insert history record: no history here", "the history database could not be written"},
        {"inline route, database busy", "sign_pdf_with_image", Cause::busy,
         "Could not open DB for history insert: database is locked", "the history database is busy"},
        {"session route, database does not open", "session_start", Cause::no_database,
         "DB open failed for history: unable to open database file", "the history database could not be opened"},
        {"session route, insert refused", "session_start", Cause::refused,
         "Failed to insert history record: no history here", "the history database could not be written"},
        {"session route, database busy", "session_start", Cause::busy,
         "DB open failed for history: database is locked", "the history database is busy"},
        // Last: where no read-only mount can be made, the rest has run.
        {"inline route, read-only database", "sign_pdf_with_image", Cause::read_only,
         "Failed to insert history record: attempt to write a readonly database", "the history database is read-only"},
        {"session route, read-only database", "session_start", Cause::read_only,
         "Failed to insert history record: attempt to write a readonly database", "the history database is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        engine();
        // User 7 stands in when the database cannot open, since add_user needs a database.
        int user = 7;
        if (c.cause == Cause::no_database) {
            // A folder at the database path makes opening it fail with "unable to open database
            // file".
            fs::create_directories(database());
        } else {
            user = add_user("h@example.com");
        }
        // The trigger aborts every insert into documents with the text "no history here".
        if (c.cause == Cause::refused)
            sql("CREATE TRIGGER no_history BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'no history here'); END");
        const json payload = {{"payload", sign_payload(base64(make_pdf(1)), {{"user_id", user}})}};
        CallResult r;
        if (c.cause == Cause::read_only) {
            auto said = with_read_only_database(database(), [&] {
                auto got = call(c.command, payload);
                // ok is encoded as a leading "1" or "0" before the text, since only text crosses
                // the pipe from the child.
                return std::string(got.ok ? "1" : "0") + got.text;
            });
            if (!said) GTEST_SKIP() << "no private read-only mount can be made here";
            ASSERT_FALSE(said->empty());
            r = {said->front() == '1', said->substr(1)};
        } else if (c.cause == Cause::busy) {
            // The holder keeps the EXCLUSIVE lock until this branch's scope ends.
            LockHolder holder(database());
            ASSERT_TRUE(holder.held());
            // A 300 ms wait keeps the busy case short; the default is restored at once so later
            // cases use kRecordingBusyWait.
            sealdesk::set_recording_busy_wait(std::chrono::milliseconds(300));
            r = call(c.command, payload);
            sealdesk::set_recording_busy_wait(sealdesk::kRecordingBusyWait);
        } else {
            r = call(c.command, payload);
        }
        ASSERT_TRUE(r.ok) << r.text;
        const auto reply = r.value();
        // success stays true, since the signed document itself was saved.
        EXPECT_TRUE(reply["success"].get<bool>()) << r.text;
        EXPECT_TRUE(reply["document_id"].is_null());
        const fs::path saved = reply["signed_path"].get<std::string>();
        EXPECT_TRUE(fs::exists(saved));
        EXPECT_EQ(reply["message"], "The document was signed and saved as " + saved.filename().string() +
                                        ", but it could not be recorded in History because " + c.reason + ".");
        // The single warning line carries the module path and must be logged at warn level.
        const auto lines = log_lines_with("sealdesk_offline_lib::sign: " + c.warning);
        ASSERT_EQ(lines.size(), 1u) << log_text();
        EXPECT_NE(lines[0].find("warn"), std::string::npos) << lines[0];
        EXPECT_TRUE(log_lines_with("History record inserted").empty());
        EXPECT_TRUE(log_lines_with("Sign error").empty());
        // In the no_database case database() is a folder, so it cannot be queried.
        if (c.cause != Cause::no_database) {
            EXPECT_EQ(sql("SELECT id FROM documents").size(), 0u);
        }
    }
}
