// What the signing commands make of odd engine answers and of titles too
// long for a file name.
#include "harness.hpp"

#include "sign/engine_client.hpp"

#include <chrono>
#include <future>
#include <thread>

using namespace sealdesk::test;

namespace {

class EngineAnswers : public CommandTest {};

struct Route {
    const char* command;
    const char* path;  // the engine endpoint the stand-in scripts
    const char* failure_prefix;
};

const Route kRoutes[] = {
    {"sign_pdf_with_image", "/sign", "Failed to read response: "},
    {"multi_sign", "/sign/multi", "Failed to read signed PDF: "},
    {"session_start", "/session/start", "Failed to read response: "},
    {"session_sign", "/session/sign", "Failed to read response: "},
};

json payload_for(const Route& route, int user, const json& extra = json::object()) {
    json p = sign_payload(base64(make_pdf(1)), {{"user_id", user}});
    if (std::string_view(route.command) == "session_sign") p["session_token"] = "tok";
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

}  // namespace

// A 2xx answer that is not a PDF is never saved, recorded or reported signed.
TEST_F(EngineAnswers, SuccessStatusWithoutAPdfIsAFailure) {
    const json answers[] = {
        {{"status", 200}, {"body", ""}},
        {{"status", 204}},
        {{"status", 200}, {"body", "<html>maintenance</html>"}},
    };
    for (const auto& route : kRoutes) {
        for (const auto& answer : answers) {
            SCOPED_TRACE(std::string(route.command) + " " + answer.dump());
            TearDown();
            SetUp();
            const int user = add_user("u@example.com");
            json scripted = answer;
            scripted["token_header"] = json::array({"tok"});
            engine().script({{route.path, scripted}});

            auto r = call(route.command, {{"payload", payload_for(route, user)}});
            ASSERT_TRUE(r.ok) << r.text;
            const auto reply = r.value();
            EXPECT_FALSE(reply["success"].get<bool>()) << r.text;
            EXPECT_TRUE(reply["message"].get<std::string>().starts_with(route.failure_prefix)) << r.text;
            EXPECT_TRUE(reply["signed_pdf_base64"].is_null()) << r.text;
            EXPECT_TRUE(reply["signed_path"].is_null()) << r.text;
            // The session is open on the engine all the same: the page needs its token.
            if (std::string_view(route.command) == "session_start") {
                EXPECT_EQ(reply["session_token"], "tok");
            }
            EXPECT_TRUE(files_in(signed_dir()).empty());
            EXPECT_EQ(run("sqlite3 " + shell_quote(database().string()) + " 'SELECT count(*) FROM documents'"), "0\n");
        }
    }
}

// Long titles (ASCII, CJK, a mix that ends mid-limit) are cut at a character
// boundary so the whole name fits, the same-second duplicate included.
TEST_F(EngineAnswers, LongTitlesAreShortenedToAValidName) {
    const std::string titles[] = {std::string(400, 'a'), [] {
                                      std::string s;
                                      for (int i = 0; i < 120; ++i) s += "\xE6\x96\x87";  // 文
                                      return s;
                                  }(),
                                  "x" + std::string(100, 'b') + std::string(60, ' ') + [] {
                                      std::string s;
                                      for (int i = 0; i < 50; ++i) s += "\xC3\xA9";  // é
                                      return s;
                                  }()};
    const int user = add_user("u@example.com");
    engine();
    std::vector<std::string> paths;
    for (const auto& title : titles) {
        for (int copy = 0; copy < 2; ++copy) {
            auto r = call("sign_pdf_with_image", {{"payload", payload_for(kRoutes[0], user, {{"doc_title", title}})}});
            const auto reply = r.value();
            ASSERT_TRUE(reply["success"].get<bool>()) << r.text.substr(0, 300);
            paths.push_back(reply["signed_path"].get<std::string>());
        }
        auto s = call("session_start", {{"payload", payload_for(kRoutes[2], user, {{"doc_title", title}})}});
        ASSERT_TRUE(s.value()["success"].get<bool>()) << s.text.substr(0, 300);
        paths.push_back(s.value()["signed_path"].get<std::string>());
    }
    for (const auto& p : paths) {
        const std::string name = fs::path(p).filename().string();
        EXPECT_LE(name.size(), 255u) << name;
        EXPECT_TRUE(name.ends_with("_signed.pdf") || name.ends_with(".pdf")) << name;
        // Valid UTF-8 all through: no character was cut in half.
        EXPECT_EQ(run("printf %s " + shell_quote(name) + " | iconv -f UTF-8 -t UTF-8 >/dev/null && echo ok"), "ok\n")
            << name;
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
    }
    EXPECT_EQ(files_in(signed_dir()).size(), paths.size());
    // The history keeps the title as given.
    EXPECT_EQ(run("sqlite3 " + shell_quote(database().string()) +
                  " 'SELECT count(*) FROM documents WHERE length(title) = 400'"),
              "3\n");

    // The batch archive of those files, under the longest title, fits as well.
    json batch = {{"batch_title", std::string(300, 'z') + " tail"},
                  {"signed_paths", json::array({paths[0], paths[1]})},
                  {"sign_method", "dsc"},
                  {"temp_document_ids", json::array()}};
    auto z = call("finalize_batch_zip", {{"payload", batch}});
    const auto zipped = z.value();
    ASSERT_TRUE(zipped["success"].get<bool>()) << z.text;
    const std::string zip_name = fs::path(zipped["zip_path"].get<std::string>()).filename().string();
    EXPECT_LE(zip_name.size(), 255u);
    int status = -1;
    run("unzip -tq " + shell_quote(zipped["zip_path"].get<std::string>()), &status);
    EXPECT_EQ(status, 0);
}

// A box whose size is beyond the float range never reaches the engine as null.
TEST_F(EngineAnswers, BoxSizeBeyondTheFloatRangeIsRefused) {
    json b = box(1);
    b["width_percent"] = 1e37;
    auto r = call("sign_pdf_with_image", {{"payload", sign_payload(base64(make_pdf(1)), {{"boxes", {b}}})}});
    const auto reply = r.value();
    EXPECT_EQ(reply["message"], "JSON serialize failed: the box size on page 1 is beyond the 32-bit float range");
    EXPECT_TRUE(engine().requests().empty());
}

// The engine's refusal of a signing that the application's own stop ended
// (the window closed at the PIN dialog) is logged at info, not as an error;
// the same refusal with no stop under way stays an error.
TEST_F(EngineAnswers, SigningEndedByTheApplicationsStopIsNoError) {
    const std::string message = "Java error 500 Internal Server Error: PIN entry cancelled";
    for (const auto& route : {kRoutes[0], kRoutes[1], kRoutes[3]}) {
        for (const bool stopped : {false, true}) {
            SCOPED_TRACE(std::string(route.command) + (stopped ? " stopped" : " not stopped"));
            TearDown();
            SetUp();
            const int user = add_user("u@example.com");
            // Long enough for the stop to come while the engine still holds the request.
            json answer = {{"status", 500}, {"body", "PIN entry cancelled"}};
            if (stopped) answer["delay_ms"] = 3000;
            engine().script({{route.path, answer}});

            auto pending = std::async(std::launch::async,
                                      [&] { return call(route.command, {{"payload", payload_for(route, user)}}); });
            if (stopped) {
                for (int i = 0; i < 1000 && engine().requests().empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_EQ(engine().requests().size(), 1u);
                sealdesk::sign::engine_stopping();
            }
            const auto reply = pending.get().value();
            EXPECT_FALSE(reply["success"].get<bool>());
            EXPECT_EQ(reply["message"], message);

            const auto errors = log_lines_with("Sign error: " + message);
            const auto ended = log_lines_with("Signing ended as the engine was stopped: " + message);
            EXPECT_EQ(errors.size(), stopped ? 0u : 1u) << log_text();
            ASSERT_EQ(ended.size(), stopped ? 1u : 0u) << log_text();
            if (stopped) {
                EXPECT_NE(ended[0].find(" info ]"), std::string::npos) << ended[0];
            } else {
                EXPECT_NE(errors[0].find(" error]"), std::string::npos) << errors[0];
            }
        }
    }
}
