#pragma once

// Test control of the stand-in engine: the per-test script and the request log.

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

// What a test wants one path to answer instead of (or on top of) the normal answer.
struct ScriptedAnswer {
    std::optional<int> status;
    std::optional<std::string> body;
    // Replaces the X-Session-Token header: an empty list sends none, two values send it twice.
    std::optional<std::vector<std::string>> token_header;
    std::chrono::milliseconds delay{0};
    // Announce more bytes than are sent, then close the connection.
    bool cut_body = false;
};

struct Script {
    std::string stderr_bytes;        // written to standard error at start
    std::vector<std::string> child;  // program and arguments started at start
    std::chrono::duration<double> session_idle{600.0};
    std::map<std::string, ScriptedAnswer, std::less<>> answers;  // by request path
    // The SHA-256 (hex) of a PDF the engine refuses for its content, with the refusal's text.
    std::map<std::string, std::string, std::less<>> refused_pdfs;
};

// Reads the script file. No path, or a file that does not exist, is the empty script, so a test
// can delete the file to get the normal answers back.
std::expected<Script, std::string> load_script(const std::string& path);

// One JSON object per line, appended; the file may be shared by several requests at once.
class RequestLog {
public:
    explicit RequestLog(std::string path) : path_(std::move(path)) {}
    void write(const nlohmann::ordered_json& entry);

private:
    std::string path_;
    std::mutex mutex_;
};

}  // namespace standin
