#pragma once
// What every signing-command test needs: its own HOME and data folders, a
// stand-in engine on a port of its own, calls through the dispatcher, the
// log lines written meanwhile, and outside tools to look at the results.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The stand-in signing engine, started on a free port; stopped when dropped.
class StandinEngine {
public:
    StandinEngine(const fs::path& work_dir);
    ~StandinEngine();
    StandinEngine(const StandinEngine&) = delete;
    StandinEngine& operator=(const StandinEngine&) = delete;

    int port() const { return port_; }
    std::string base_url() const;
    // Replaces the per-path answers ("answers" of the stand-in's script).
    void script(const json& answers);
    // Requests logged so far (the "request" events), oldest first.
    std::vector<json> requests() const;

private:
    fs::path log_path_, script_path_;
    pid_t pid_ = -1;
    int port_ = 0;
};

struct CallResult {
    bool ok = false;      // resolved (true) or rejected (false)
    std::string text;     // reply JSON text, or the rejection text
    json value() const { return json::parse(text); }
};

// Its own HOME, XDG folders (Documents configured), database and log file.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Points the engine client at the stand-in (started on first use).
    StandinEngine& engine();
    // Points the engine client at a port where nothing listens.
    void no_engine();

    CallResult call(const std::string& cmd, const json& args);
    // The arguments as the window sends them: JSON text, read by the call parser.
    CallResult call_text(const std::string& cmd, const std::string& args_json);

    fs::path home() const { return home_; }
    fs::path documents() const { return home_ / "Documents"; }
    fs::path signed_dir() const { return documents() / "CorvaneSealdesk" / "Signed"; }
    fs::path database() const;
    // Rows as the sqlite3 command-line tool gives them (-json).
    json sql(const std::string& query) const;
    // A users row; its id.
    int add_user(const std::string& email);
    // Every log line written since the test began.
    std::string log_text() const;
    std::vector<std::string> log_lines_with(const std::string& text) const;

private:
    fs::path home_;
    int saved_stderr_ = -1;
    std::unique_ptr<StandinEngine> engine_;
};

// A valid PDF with `pages` A4 pages; `padding` bytes of filler in a stream
// make it as large as needed.
std::string make_pdf(int pages, size_t padding = 0);
std::string base64(std::string_view bytes);
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);
// Runs a command line; its standard output (and exit status).
std::string run(const std::string& command, int* status = nullptr);
std::string shell_quote(const std::string& s);
std::vector<fs::path> files_in(const fs::path& dir);

// A SignRequest in object form with the four required keys and the extras.
json sign_payload(const std::string& pdf_base64, const json& extra = json::object());
json box(unsigned page, std::optional<std::string> cert_alias = std::nullopt);

}  // namespace sealdesk::test
