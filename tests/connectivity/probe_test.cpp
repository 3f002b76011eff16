// The connectivity probe against the stand-in update server: the status
// decides, the body is never read, the limit holds, the certificate counts.
#include "connectivity/connectivity.hpp"
#include "updater/stand_in_server.hpp"

#include <chrono>

namespace {

using namespace testsupport;
using sealdesk::connectivity::probe;
using Clock = std::chrono::steady_clock;

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("probe-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        server_ = std::make_unique<StandInServer>(dir_ / "server");
        ASSERT_NE(server_->port(), 0) << "the stand-in update server did not start";
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(dir_);
    }
    sealdesk::https::UpdateServer at(const std::string& prefix, long limit_ms = 8000) {
        sealdesk::https::UpdateServer s;
        s.api_base = server_->origin() + prefix + "/fernway/api";
        s.ca_file = server_->ca_file();
        s.probe_limit_ms = limit_ms;
        return s;
    }
    fs::path dir_;
    std::unique_ptr<StandInServer> server_;
};

TEST_F(Probe, AnswersByStatusWithinItsLimit) {
    struct Case {
        std::string prefix;
        long limit_ms;
        bool online;
        std::string message_start;
    };
    const Case cases[] = {
        {"", 8000, true, "Connected"},                            // 204, no body
        {"/p404", 8000, false, "Server returned 404 Not Found"},  // text body
        {"/big", 8000, true, "Connected"},                        // endless body, never read
        {"/silent", 700, false, "No internet: "},                 // connection taken, no answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        auto start = Clock::now();
        auto r = probe(at(c.prefix, c.limit_ms));
        auto took = Clock::now() - start;
        EXPECT_EQ(r.online, c.online);
        EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
        if (c.online) {
            EXPECT_EQ(r.message, c.message_start);
        }
        // Nothing waits beyond the limit, and the endless body is not downloaded.
        EXPECT_LT(took, std::chrono::milliseconds(c.limit_ms + 3000));
    }
}

TEST_F(Probe, RefusesServersItCannotVerify) {
    // A self-signed server, and our own server without its authority trusted
    // (the system store does not know the test authority).
    StandInServer self_signed(dir_ / "self", true);
    ASSERT_NE(self_signed.port(), 0);
    auto s = at("");
    s.api_base = self_signed.origin() + "/fernway/api";
    auto r = probe(s);
    EXPECT_FALSE(r.online);
    EXPECT_TRUE(r.message.starts_with("No internet: ")) << r.message;

    auto untrusted = at("");
    untrusted.ca_file.reset();
    r = probe(untrusted);
    EXPECT_FALSE(r.online);
    EXPECT_TRUE(r.message.starts_with("No internet: ")) << r.message;

    // Plain http is not spoken at all.
    auto plain = at("");
    plain.api_base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/fernway/api";
    r = probe(plain);
    EXPECT_FALSE(r.online);
    EXPECT_TRUE(r.message.starts_with("No internet: ")) << r.message;
}

TEST_F(Probe, CommandRepliesTwoKeysAndIgnoresArguments) {
    sealdesk::https::set_update_server(at(""));
    for (const char* args : {"{}", R"({"url":"https://elsewhere.invalid","online":false})", "[1,2]"}) {
        SCOPED_TRACE(args);
        auto a = call("check_internet", args);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, R"({"online":true,"message":"Connected"})");
    }
    // One ping per call, at the API base followed by "/ping.php".
    auto log = read_file(server_->request_log());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
    EXPECT_NE(log.find(R"("path": "/fernway/api/ping.php")"), std::string::npos) << log;
    sealdesk::https::set_update_server(sealdesk::https::default_update_server());
}

TEST(ProbeAddress, BuiltInBaseIsOnTheUpdateHost) {
    auto s = sealdesk::https::default_update_server();
    EXPECT_TRUE(s.api_base.starts_with("https://")) << s.api_base;
    EXPECT_TRUE(s.api_base.ends_with("/fernway/api")) << s.api_base;
    EXPECT_EQ(s.endpoint, s.api_base + "/check_update.php?current_version={{current_version}}");
    EXPECT_FALSE(s.ca_file.has_value());
    EXPECT_EQ(s.probe_limit_ms, 8000);
}

}  // namespace
