#include "harness.hpp"

#include "lib/json_parse.hpp"

#include "lib/base64.hpp"
#include "lib/db.hpp"
#include "root/commands.hpp"
#include "lib/log.hpp"
#include "sign/engine_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>


namespace sealdesk::test {

using namespace std::chrono_literals;

// Slurps the whole file as raw bytes; nothing read gives an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates, so writing the script file replaces the earlier answers entirely.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the line through the shell and collects all of its standard output.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = pclose(p);
    // A child ended by a signal reports -1; when popen itself fails, status is left untouched and
    // the output is empty.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Wraps in single quotes; each embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A missing folder gives an empty list through the error_code instead of throwing; sorting makes
// the order stable.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string base64(std::string_view bytes) { return base64_encode(bytes); }

// Objects are numbered from 1 in the order object() runs: catalog 1, page tree 2, filler stream 3,
// pages from 4 on.
std::string make_pdf(int pages, size_t padding) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    auto object = [&](const std::string& body) {
        // The offset is taken before appending, so the xref entry points at the "N 0 obj" line.
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    std::string kids;
    // Page references start at 4 because three objects come first; for pages = 2 this gives "4 0 R
    // 5 0 R ".
    for (int i = 0; i < pages; ++i) kids += std::to_string(4 + i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    // Filler that no page uses: only the file size grows.
    std::string filler(padding, '\0');
    // Filler bytes vary with their index rather than all being zero.
    for (size_t i = 0; i < padding; ++i) filler[i] = static_cast<char>((i * 2654435761u) >> 13);
    object("<< /Length " + std::to_string(padding) + " >>\nstream\n" + filler + "\nendstream");
    for (int i = 0; i < pages; ++i) object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    // The cross-reference table starts right after the last object; startxref below repeats this
    // offset.
    const size_t xref = out.size();
    // The count includes the free entry 0, so it is one more than the number of objects.
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Ten-digit zero-padded offset, which keeps every xref line at the 20 bytes the PDF format
        // requires.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Default box placement is given as fractions of an A4 page measured in points.
json box(unsigned page, std::optional<std::string> cert_alias) {
    json b = {{"page", page},           {"x_percent", 0.65},   {"y_percent", 0.85}, {"width_percent", 0.25},
              {"height_percent", 0.08}, {"page_width", 595.0}, {"page_height", 842.0}};
    if (cert_alias) b["cert_alias"] = *cert_alias;
    return b;
}

// Extra keys override the defaults, for example a different boxes array or mode.
json sign_payload(const std::string& pdf_base64, const json& extra) {
    json p = {{"pdf_base64", pdf_base64}, {"image_base64", ""}, {"boxes", json::array({box(1)})}, {"mode", "dsc"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

// ---- stand-in engine ---------------------------------------------------------

StandinEngine::StandinEngine(const fs::path& work_dir)
    : log_path_(work_dir / "standin-requests.log"), script_path_(work_dir / "standin-script.json") {
    const std::string port_arg = "-Dsigner.port=0";
    const std::string log_arg = "--log=" + log_path_.string();
    const std::string script_arg = "--script=" + script_path_.string();
    // argv is built before the fork; the child execs immediately, so the pointed-to strings are
    // still alive.
    std::vector<char*> argv{const_cast<char*>(STANDIN_ENGINE), const_cast<char*>(port_arg.c_str()),
                            const_cast<char*>(log_arg.c_str()), const_cast<char*>(script_arg.c_str()), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        // The engine ends with the test process, even when a test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The child inherits fd 2, which is test.log at this point; sending its output to
        // /dev/null keeps the engine's own output out of the log lines the tests check.
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(STANDIN_ENGINE, argv.data());
        // Exit code 127 marks a failed exec.
        _exit(127);
    }
    // Polls for up to 200 × 25 ms, about 5 s, re-reading the whole log each pass; a failed fork
    // (pid_ ≤ 0) skips the wait.
    for (int i = 0; i < 200 && pid_ > 0 && port_ == 0; ++i) {
        std::ifstream in(log_path_);
        std::string line;
        while (std::getline(in, line)) {
            // Non-throwing parse: a half-written last line is discarded rather than ending the
            // test.
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("event", "") == "listening") port_ = j["port"].get<int>();
        }
        if (port_ == 0) std::this_thread::sleep_for(25ms);
    }
    // The failure is recorded but construction goes on with port 0.
    if (port_ == 0) ADD_FAILURE() << "the stand-in engine did not start";
}

// The child is reaped after SIGTERM, so it is gone before TearDown removes the folder.
StandinEngine::~StandinEngine() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string StandinEngine::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The whole answers object, keyed by endpoint path, is replaced on each call.
void StandinEngine::script(const json& answers) { write_file(script_path_, json{{"answers", answers}}.dump()); }

// Re-reads the log on every call; events other than "request" are skipped.
std::vector<json> StandinEngine::requests() const {
    std::vector<json> out;
    std::ifstream in(log_path_);
    std::string line;
    while (std::getline(in, line)) {
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "request") out.push_back(j);
    }
    return out;
}

// ---- fixture -----------------------------------------------------------------

void CommandTest::SetUp() {
    log::init("info", "never");
    // mkdtemp fills in the X's, so each SetUp, including the repeated ones in looping tests, gets
    // a new folder.
    char tmpl[] = "/tmp/sealdesk-signcmd-XXXXXX";
    home_ = mkdtemp(tmpl);
    fs::create_directories(home_ / ".config");
    fs::create_directories(home_ / ".local" / "share");
    fs::create_directories(documents());
    // Makes $HOME/Documents the XDG documents folder, under which signed_dir() lies.
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    // Overwrites the process environment, so code that reads HOME or XDG paths later sees this
    // test's folders.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);

    // The log goes to a file of this test's own.
    fflush(stderr);
    // stderr is flushed first so earlier buffered text reaches the old target; the saved
    // descriptor is restored in TearDown.
    saved_stderr_ = dup(2);
    const int fd = ::open((home_ / "test.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    ::close(fd);
}

// Tasks are waited for first, so background work does not outlive the engine or the folder.
void CommandTest::TearDown() {
    wait_for_tasks();
    engine_.reset();
    fflush(stderr);
    dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    // A failed test's folder is kept and its path printed for inspection.
    if (!HasFailure()) fs::remove_all(home_);
    else std::printf("kept test folder %s\n", home_.c_str());
}

// Started lazily; signing calls get 20 s timeouts, while session_end and certificates get 5 s.
StandinEngine& CommandTest::engine() {
    if (!engine_) {
        engine_ = std::make_unique<StandinEngine>(home_);
        sign::EngineEndpoint e;
        e.base_url = engine_->base_url();
        e.sign = e.sign_multi = e.session_start = e.session_sign = 20s;
        e.session_end = e.certificates = 5s;
        sign::set_engine_endpoint(e);
    }
    return *engine_;
}

// The socket is bound to port 0 and then closed, so connecting to that port is refused rather than
// timing out.
void CommandTest::no_engine() {
    // A port that was free a moment ago: bind, read it, close.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    sign::EngineEndpoint e;
    e.base_url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    e.sign = e.sign_multi = e.session_start = e.session_sign = e.session_end = e.certificates = 5s;
    sign::set_engine_endpoint(e);
}

// The promise is shared because the reply callback may run later on another thread; get() blocks
// until the callback fires.
CallResult CommandTest::call(const std::string& cmd, const json& args) {
    auto done = std::make_shared<std::promise<CallResult>>();
    auto answer = done->get_future();
    dispatch(Invocation{cmd, args, Reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); })});
    return answer.get();
}

// Unreadable JSON fails with the parser's text, and nothing is dispatched.
CallResult CommandTest::call_text(const std::string& cmd, const std::string& args_json) {
    auto args = json_io::parse(args_json);
    if (!args) return {false, args.error()};
    auto done = std::make_shared<std::promise<CallResult>>();
    auto answer = done->get_future();
    dispatch(Invocation{cmd, std::move(*args), Reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); })});
    return answer.get();
}

fs::path CommandTest::database() const { return home_ / ".local" / "share" / "CorvaneOfflineSigner" / "app.db"; }

// sqlite3 -json prints nothing at all for zero rows, so whitespace-only output is read as an empty
// array.
json CommandTest::sql(const std::string& query) const {
    const std::string out = run("sqlite3 -json " + shell_quote(database().string()) + " " + shell_quote(query));
    if (out.find_first_not_of(" \n") == std::string::npos) return json::array();
    return json::parse(out);
}

// A failing open_db is recorded, but the insert still runs; RETURNING id yields the new row's id,
// and at(0) throws if no row came back.
int CommandTest::add_user(const std::string& email) {
    if (!open_db()) ADD_FAILURE() << "database could not be created";
    auto rows = sql("INSERT INTO users (full_name, email, password_hash, created_at) VALUES ('U', '" + email +
                    "', 'x', '2026-01-01T00:00:00+00:00') RETURNING id");
    return rows.at(0)["id"].get<int>();
}

std::string CommandTest::log_text() const {
    // Flushes so that buffered log text is in the file before it is read.
    fflush(stderr);
    return read_file(home_ / "test.log");
}

// Plain substring match on each line; the order follows the file.
std::vector<std::string> CommandTest::log_lines_with(const std::string& text) const {
    std::vector<std::string> out;
    std::istringstream in(log_text());
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace sealdesk::test
