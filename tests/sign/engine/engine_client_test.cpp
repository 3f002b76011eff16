// The engine client against the stand-in engine on a free port, with short
// time limits. The stand-in logs every request it receives; qpdf checks what
// comes back.
#include "sign/engine_client.hpp"
#include "sign/sign_meta.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sealdesk::sign {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Each status must come out as the number, one space and its reason phrase; a code with no known
// phrase, such as 599, gets the bracketed unknown-code text instead of failing.
TEST(EngineText, StatusWithReasonPhrase) {
    const std::vector<std::pair<long, std::string>> cases = {
        {500, "500 Internal Server Error"}, {404, "404 Not Found"}, {422, "422 Unprocessable Entity"},
        {203, "203 Non-Authoritative Information"}, {599, "599 <unknown status code>"}, {200, "200 OK"}};
    for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

// A default EngineEndpoint points at localhost port 18899. These checks pin both the URL shape and
// the default time limit of every endpoint.
TEST(EngineText, UrlsCarryTheTokenPercentEncoded) {
    EngineEndpoint s;
    EXPECT_EQ(endpoint_url(s, Endpoint::sign, std::nullopt), "https://localhost:18899/sign");
    EXPECT_EQ(endpoint_url(s, Endpoint::certificates, std::nullopt), "https://localhost:18899/certificates");
    // Letters, digits and the marks - _ . ~ pass through unchanged. Every other character is
    // percent-encoded with uppercase hex: in "a&b+c d#%/" the & becomes %26, + becomes %2B, the
    // space %20, # %23, % %25 and / %2F.
    EXPECT_EQ(endpoint_url(s, Endpoint::session_sign, "3f2a-9C_x.~"),
              "https://localhost:18899/session/sign?token=3f2a-9C_x.~");
    EXPECT_EQ(endpoint_url(s, Endpoint::session_end, "a&b+c d#%/"),
              "https://localhost:18899/session/end?token=a%26b%2Bc%20d%23%25%2F");
    // An empty token still yields the query key, with nothing after the equals sign, rather than
    // dropping the query.
    EXPECT_EQ(endpoint_url(s, Endpoint::session_end, ""), "https://localhost:18899/session/end?token=");
    // The defaults differ per endpoint. sign_multi gets twice the single sign's 300 seconds, while
    // session_end, which carries no document, is allowed only 10 seconds.
    EXPECT_EQ(s.time_limit(Endpoint::sign), 300s);
    EXPECT_EQ(s.time_limit(Endpoint::sign_multi), 600s);
    EXPECT_EQ(s.time_limit(Endpoint::session_start), 300s);
    EXPECT_EQ(s.time_limit(Endpoint::session_sign), 180s);
    EXPECT_EQ(s.time_limit(Endpoint::session_end), 10s);
    EXPECT_EQ(s.time_limit(Endpoint::certificates), 30s);
}

#ifdef STANDIN_ENGINE

// A one-page PDF with a large content stream, so the upload spans many reads.
std::vector<std::uint8_t> make_pdf() {
    // The content is padded past 300000 bytes so that the body is sent over many socket writes and
    // the engine must read it in many parts.
    std::string content = "BT /F1 12 Tf 72 720 Td (Invoice) Tj ET\n";
    while (content.size() < 300000) content += "% padding line to make the upload span several reads\n";
    // Objects are numbered from 1 in vector order, so the Catalog is 1 0 R, Pages is 2 0 R, the
    // Page is 3 0 R and the content stream is 4 0 R, matching the references written inside them.
    // The stream's /Length is the padded content's exact byte count.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is taken before the object is appended, because the xref table
        // needs the position where "N 0 obj" starts.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The xref subsection covers objects 0 through 4, five entries in all. Entry 0 is the
    // free-list head with generation 65535.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each entry is a 10-digit zero-padded offset, a 5-digit generation and "n", making the 20
        // bytes per line that PDF xref entries require; an offset of 9 is written as 0000000009.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    // startxref must hold the byte offset of the "xref" keyword, which was recorded before the
    // table was appended.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return {pdf.begin(), pdf.end()};
}

// Lowercase hex of libsodium's SHA-256, so it can be compared with the digest the engine logs for
// the pdf part it received.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    return hex;
}

// Turns each %XY into the byte with that hex value, so "token=a%26b%2Bc%20d" decodes to
// "token=a&b+c d". A '%' without two characters after it is copied as is, and '+' is left alone
// rather than turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the number back and
// closes the socket, leaving a port where nothing listens.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One engine process serves the whole suite. Its directory, pid, port and key are static so that
// SetUpTestSuite fills them once and every test reads them.
class EngineClient : public ::testing::Test {
protected:
    // A per-run temporary directory holding the request log, the answer script and the engine's
    // captured standard output.
    static inline fs::path dir;
    // Stays -1 until spawning succeeds, so TearDownTestSuite signals only a process it started.
    static inline pid_t engine_pid = -1;
    // 0 means the engine has not yet reported where it listens; SetUp refuses to run a test while
    // it is 0.
    static inline int port = 0;
    static inline std::string key;  // the stand-in's key pin

    // The engine writes one JSON object per line here; log_entries filters the lines by their
    // "event" field.
    static fs::path log_path() { return dir / "requests.jsonl"; }
    // Tells the engine how to answer each path. Tests overwrite it before the calls it should
    // affect.
    static fs::path script_path() { return dir / "script.json"; }

    static void SetUpTestSuite() {
        // The pid in the name keeps concurrent runs from sharing or deleting each other's files,
        // and remove_all clears anything left by an earlier run with the same pid.
        dir = fs::temp_directory_path() / fmt::format("sign-engine-client-{}", ::getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string log_arg = "--log=" + log_path().string();
        std::string script_arg = "--script=" + script_path().string();
        // signer.port=0 lets the engine choose its own port, which it reports through a
        // "listening" log entry, so the test never has to guess one.
        std::vector<std::string> argv_s = {STANDIN_ENGINE, "-Dsigner.port=0", log_arg, script_arg};
        std::vector<char*> argv;
        // argv borrows the buffers of argv_s, which must stay alive until posix_spawn has used
        // them. The array ends with the nullptr that execve requires.
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its standard output carries the key's pin, as the engine hands it over.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to a file created with mode 0600, so the key line can be read back
        // by polling that file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        ASSERT_EQ(posix_spawn(&engine_pid, STANDIN_ENGINE, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Polls the log every 25 ms for up to 200 rounds, about 5 seconds, until a "listening"
        // entry appears; the port it names becomes the suite's port.
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::this_thread::sleep_for(25ms);
            for (const auto& e : log_entries("listening")) port = e["port"].get<int>();
        }
        ASSERT_NE(port, 0) << "the stand-in engine did not start";
        // The key gets the same bound. Each round rereads the whole output file from the start and
        // takes the text after the 14-character prefix of the key line.
        for (int i = 0; i < 200 && key.empty(); ++i) {
            std::ifstream out(dir / "stdout");
            for (std::string line; std::getline(out, line);)
                if (line.starts_with("quillcore-key ")) key = line.substr(14);
            if (key.empty()) std::this_thread::sleep_for(25ms);
        }
        // The pin is expected in the sha256// form; on failure the message shows whatever was
        // read.
        ASSERT_TRUE(key.starts_with("sha256//")) << key;
    }

    // Stops the engine with SIGTERM and reaps it so no child process is left behind. It then sets
    // the endpoint back to its defaults and makes the same empty-text pin_engine_key call the
    // tests use after pinning.
    static void TearDownTestSuite() {
        if (engine_pid > 0) {
            ::kill(engine_pid, SIGTERM);
            ::waitpid(engine_pid, nullptr, 0);
        }
        set_engine_endpoint(EngineEndpoint{});
        pin_engine_key("");
        fs::remove_all(dir);
    }

    // Every test starts from an empty answer script and the same endpoint: the engine's real port,
    // with 5-second limits (2 for session_end). These are far below the defaults, so a hung call
    // fails the test quickly.
    void SetUp() override {
        ASSERT_NE(port, 0);
        script("{}");
        EngineEndpoint s;
        s.base_url = fmt::format("https://127.0.0.1:{}", port);
        s.sign = s.sign_multi = s.session_start = s.session_sign = s.certificates = 5s;
        s.session_end = 2s;
        set_engine_endpoint(s);
    }

    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before the next call reaches the engine.
    static void script(const std::string& text) { std::ofstream(script_path()) << text; }

    static std::vector<json> log_entries(const std::string& event) {
        std::vector<json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            // Parsing without exceptions turns a line the engine is still writing into a discarded
            // value, which is skipped rather than aborting the test.
            auto j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
        }
        return out;
    }
    static json last_request() {
        auto all = log_entries("request");
        // Returns a null json when no request entry exists yet. Otherwise it returns the last
        // entry, which is the latest request because entries are appended in order.
        return all.empty() ? json() : all.back();
    }

    // Builds sign metadata with fixed field values plus the given mode and positions.
    // encode_sign_meta's result is dereferenced directly, so these inputs must encode.
    static std::string meta_json(const char* mode, std::vector<SignPosition> positions) {
        SignMeta m;
        m.mode = mode;
        m.placement_mode = "custom";
        m.positions = std::move(positions);
        m.document_name = "Invoice";
        m.appearance_style = "corvane";
        m.reason = "Approved";
        return *encode_sign_meta(m);
    }

    // Built per fixture instance, so each test gets its own copy. meta places one box on page 1 of
    // a 595 by 842 page, with no certificate alias.
    const std::vector<std::uint8_t> pdf = make_pdf();
    const std::string meta = meta_json("dsc", boxes_to_positions({SignatureBox{1, 0.1, 0.2, 0.25, 0.08, 595, 842, {}}}, false));

    // Pairs the fixture's pdf and meta into a form for endpoints that upload a document; a token
    // is given only for session calls.
    EngineCall sign_call(Endpoint e, std::optional<std::string> token = std::nullopt) const {
        return EngineCall{e, std::move(token), SignForm{pdf, meta}, true};
    }
};

// The basic path: a plain sign call returns 200 with a body that qpdf must accept as a PDF, and
// the engine's log must show exactly the two multipart parts, in order, with the sizes and content
// sent.
TEST_F(EngineClient, SignsAndSendsTheTwoPartForm) {
    auto r = call_engine(sign_call(Endpoint::sign));  // the stand-in's certificate is self-signed
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->body_error);
    ASSERT_FALSE(r->body.empty());

    const fs::path out = dir / "signed.pdf";
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(r->body.data()), r->body.size());
    // qpdf exits 0 only when the file's structure checks out.
    EXPECT_EQ(std::system(("qpdf --check " + out.string() + " > /dev/null").c_str()), 0);

    const json req = last_request();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], "/sign");
    EXPECT_EQ(req["query"], "");
    EXPECT_EQ(req["status"], 200);
    // The pdf part carries a filename and application/pdf, while meta is a plain field with
    // neither. The sizes tie each part to the bytes the client sent.
    EXPECT_EQ(req["parts"], json::parse(fmt::format(
                                R"([{{"name":"pdf","filename":"document.pdf","content_type":"application/pdf","size":{}}},)"
                                R"({{"name":"meta","filename":"","content_type":"","size":{}}}])",
                                pdf.size(), meta.size())));
    EXPECT_EQ(req["meta"], meta);
    EXPECT_EQ(req["pdf_sha256"], sha256_hex(pdf));
    // Any request header other than Host, Accept, Content-Length and Content-Type fails the test.
    for (const auto& h : req["headers"]) {
        const std::string name = h[0];
        EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" || name == "Content-Type")
            << "unexpected request header " << name;
    }
}

// Walks a session through start, sign and end, then covers certificates and sign_multi against the
// same engine. Each session step uses the token the start handed back.
TEST_F(EngineClient, SessionRoundTripAndTheOtherEndpoints) {
    auto started = call_engine(sign_call(Endpoint::session_start));
    ASSERT_TRUE(started.has_value()) << started.error().text;
    ASSERT_EQ(started->status, 200);
    // Exactly one session token header is expected. Both the lowercase name here and the
    // mixed-case name in TokenHeaderFormsAreToldApart have to find it.
    auto tokens = started->header_values("x-session-token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0], last_request()["session_token"]);

    auto signed_ = call_engine(sign_call(Endpoint::session_sign, tokens[0]));
    ASSERT_TRUE(signed_.has_value()) << signed_.error().text;
    EXPECT_EQ(signed_->status, 200) << signed_->body_text().value_or("");
    EXPECT_EQ(last_request()["query"], "token=" + tokens[0]);  // an ordinary token goes out unchanged

    // session_end sends no form. It is still a POST, and the logged headers must be just Accept,
    // Content-Length 0 and Host.
    auto ended = call_engine(EngineCall{Endpoint::session_end, tokens[0], std::nullopt, false});
    ASSERT_TRUE(ended.has_value()) << ended.error().text;
    EXPECT_EQ(ended->status, 200);
    EXPECT_EQ(last_request()["method"], "POST");
    EXPECT_EQ(last_request()["path"], "/session/end");
    EXPECT_EQ(last_request()["headers"], json::parse(fmt::format(
                                             R"([["Accept","*/*"],["Content-Length","0"],["Host","127.0.0.1:{}"]])", port)));

    auto certs = call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true});
    ASSERT_TRUE(certs.has_value()) << certs.error().text;
    EXPECT_EQ(last_request()["method"], "GET");
    auto list = json::parse(*certs->body_text());
    ASSERT_FALSE(list["certificates"].empty());
    EXPECT_EQ(list["certificates"][0]["alias"], "standin-signer-1");

    // This box names a certificate alias and is converted with the flag set to true, unlike the
    // fixture's meta, for the multi-signer endpoint.
    const std::string multi_meta =
        meta_json("dsc", boxes_to_positions({SignatureBox{1, 0.1, 0.2, 0.25, 0.08, 595, 842, "standin-signer-2"}}, true));
    auto multi = call_engine(EngineCall{Endpoint::sign_multi, std::nullopt, SignForm{pdf, multi_meta}, true});
    ASSERT_TRUE(multi.has_value()) << multi.error().text;
    EXPECT_EQ(multi->status, 200) << multi->body_text().value_or("");
    EXPECT_EQ(last_request()["path"], "/sign/multi");
}

// Characters that have a meaning in a query string must be encoded so that the engine reads the
// token as one value.
TEST_F(EngineClient, TokenWithQueryCharactersArrivesIntact) {
    const std::string token = "a&b+c d";
    auto r = call_engine(sign_call(Endpoint::session_sign, token));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    // A 422 shows that the request reached the engine's session check rather than failing in
    // transport.
    EXPECT_EQ(r->status, 422);  // the stand-in knows no such session, but it read the whole token
    const std::string query = last_request()["query"];
    EXPECT_EQ(query, "token=a%26b%2Bc%20d");
    EXPECT_EQ(percent_decode(query), "token=" + token);
}

// A non-success status is still a value, not an error, so both the status and the body the engine
// sent stay available to show the user.
TEST_F(EngineClient, FailureStatusKeepsItsBody) {
    // /session/sign answers with a body given as hex bytes that are not valid UTF-8.
    script(R"({"answers":{"/sign":{"status":500,"body":"Token not present"},)"
           R"("/session/sign":{"status":503,"body_hex":"62 61 64 ff 21"}}})");
    auto r = call_engine(sign_call(Endpoint::sign));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_FALSE(r->is_success());
    EXPECT_EQ(status_with_reason(r->status), "500 Internal Server Error");
    EXPECT_EQ(r->body_text(), "Token not present");

    auto bad = call_engine(sign_call(Endpoint::session_sign, "t"));
    ASSERT_TRUE(bad.has_value()) << bad.error().text;
    EXPECT_EQ(bad->status, 503);
    // body_text still returns text, with the invalid byte replaced by the UTF-8 replacement
    // character between "bad" and "!".
    EXPECT_EQ(bad->body_text(), "bad\xEF\xBF\xBD!");
}

// cut_body makes the engine end its answer before the body is complete.
TEST_F(EngineClient, BodyCutShortIsAnUnreadableBody) {
    script(R"({"answers":{"/sign":{"cut_body":true},"/sign/multi":{"status":500,"body":"x","cut_body":true}}})");
    auto ok = call_engine(sign_call(Endpoint::sign));
    ASSERT_TRUE(ok.has_value()) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    // On a 200, the truncation is reported through a non-empty body_error rather than as a failed
    // call.
    ASSERT_TRUE(ok->body_error.has_value());
    EXPECT_FALSE(ok->body_error->empty());

    auto failed = call_engine(sign_call(Endpoint::sign_multi));
    ASSERT_TRUE(failed.has_value()) << failed.error().text;
    EXPECT_EQ(failed->status, 500);
    // On a failure status, a truncated body gives no text at all, so nothing partial is shown as
    // the engine's message.
    EXPECT_EQ(failed->body_text(), std::nullopt);
}

// The engine's key pinned: a listener with another key gets no byte of the
// request, and the user reads what happened to the port.
TEST_F(EngineClient, OnlyTheListenerWithThePinnedKeyGetsTheDocument) {
    // A well-formed pin of 43 base64 characters plus padding that is not the engine's key.
    const std::string other = "sha256//" + std::string(43, 'A') + "=";
    // Runs the call first with the engine's own pin and then with a foreign one, counting the
    // logged requests before each.
    for (const auto& [pin, ours] : {std::pair{key, true}, std::pair{other, false}}) {
        const auto before = log_entries("request").size();
        pin_engine_key(pin);
        auto r = call_engine(sign_call(Endpoint::sign));
        // The pin is reset before any assertion, so an early return from a failed ASSERT cannot
        // leave it in place for later tests.
        pin_engine_key("");
        if (ours) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(log_entries("request").size(), before + 1);
        } else {
            ASSERT_FALSE(r.has_value());
            // A mismatched key is reported as not_ours with the port-taken text. The unchanged
            // request count shows the document never reached the listener.
            EXPECT_EQ(r.error().kind, EngineErrorKind::not_ours);
            EXPECT_EQ(r.error().text, kPortTakenText);
            EXPECT_EQ(log_entries("request").size(), before) << "nothing reached the other listener";
        }
    }
}

// A call made while the engine starts waits for its key, within a bound.
TEST_F(EngineClient, CallWaitsForTheStartingEnginesKey) {
    // Starts from the endpoint SetUp installed and changes only how long a call waits for the key.
    auto s = engine_endpoint();
    s.key_hand_over = 300ms;
    set_engine_endpoint(s);
    // With the engine marked as launched and no key pinned, the first call must give up with
    // no_answer after the 300 ms hand-over bound.
    engine_launched();
    auto late = call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, EngineErrorKind::no_answer);

    s.key_hand_over = 20s;
    set_engine_endpoint(s);
    // The second call waits up to 20 s. The key arrives from another thread after 200 ms, and the
    // same call must then succeed.
    std::thread hand_over([] {
        std::this_thread::sleep_for(200ms);
        pin_engine_key(key);
    });
    auto r = call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true});
    hand_over.join();
    // The thread is joined before the reset, so its pin_engine_key cannot run after this call.
    pin_engine_key("");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
}

// A port with no listener must give no_answer with a non-empty description.
TEST_F(EngineClient, NoServerIsNoAnswer) {
    auto s = engine_endpoint();
    s.base_url = fmt::format("https://127.0.0.1:{}", free_port());
    set_engine_endpoint(s);
    auto r = call_engine(sign_call(Endpoint::sign));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, EngineErrorKind::no_answer);
    EXPECT_FALSE(r.error().text.empty());
}

// The proxy variables point at a port where nothing listens, so the call can succeed only if the
// client connects directly and ignores them.
TEST_F(EngineClient, ProxySettingsOfTheEnvironmentAreIgnored) {
    const int dead = free_port();
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(var, fmt::format("http://127.0.0.1:{}", dead).c_str(), 1);
    auto r = call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true});
    // Unset before the assertion, so a failure cannot leave the variables set for later tests.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(var);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->status, 200);
}

// session_end gets a limit far below its answer delay and certificates one far above its delay, so
// one call must time out and the other must wait.
TEST_F(EngineClient, EachEndpointHasItsOwnTimeLimit) {
    // Limits far from the delays either way, so that a busy machine tells the same.
    script(R"({"answers":{"/session/end":{"delay_ms":8000},"/certificates":{"delay_ms":1500}}})");
    auto s = engine_endpoint();
    s.session_end = 300ms;
    s.certificates = 60s;
    set_engine_endpoint(s);

    const auto t0 = std::chrono::steady_clock::now();
    auto late = call_engine(EngineCall{Endpoint::session_end, "t", std::nullopt, false});
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(late.has_value());
    // curl words a time-out in several ways ("timed out", "SSL connection timeout", ...): the kind
    // and the time waited tell it, not the text. It waited for its limit and not for the answer.
    EXPECT_EQ(late.error().kind, EngineErrorKind::no_answer) << late.error().text;
    // Waiting at least 300 ms and well under 8000 ms shows the call stopped at its own limit. A
    // shorter wait would mean it failed for another reason; a longer one, that the limit was not
    // applied.
    EXPECT_GE(waited, 300ms) << late.error().text;
    EXPECT_LT(waited, 8000ms);

    // This answer arrives after 1.5 s, inside the 60 s limit; the wide margin keeps a slow machine
    // from changing the result.
    auto slow_but_in_time = call_engine(EngineCall{Endpoint::certificates, std::nullopt, std::nullopt, true});
    ASSERT_TRUE(slow_but_in_time.has_value()) << slow_but_in_time.error().text;
    EXPECT_EQ(slow_but_in_time->status, 200);
}

// Each scripted form of the session token header must give a distinct list. No header gives an
// empty list, an empty header gives one empty value, two headers keep their order, and a raw byte
// or a tab inside a value comes back unchanged.
TEST_F(EngineClient, TokenHeaderFormsAreToldApart) {
    struct Case {
        const char* header_script;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases = {
        {R"("token_header":[])", {}},
        {R"("token_header":[""])", {""}},
        {R"("token_header":["first","second"])", {"first", "second"}},
        {R"("token_header_hex":["61 80 62"])", {"a\x80" "b"}},
        {R"("token_header_hex":["61 09 62"])", {"a\tb"}},
    };
    for (const auto& c : cases) {
        // Doubled braces are literal in fmt, so for the first case the script is
        // {"answers":{"/session/start":{"token_header":[]}}}.
        script(fmt::format(R"({{"answers":{{"/session/start":{{{}}}}}}})", c.header_script));
        auto r = call_engine(sign_call(Endpoint::session_start));
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->header_values("X-Session-Token"), c.values) << c.header_script;
    }
}

#endif  // STANDIN_ENGINE

}  // namespace
}  // namespace sealdesk::sign
