/*
 * Turns the per-test JSON script into a Script and appends JSON lines to the request log.
 * read_script and its helpers check every key and type strictly, and throw ScriptError naming the
 * dotted path of the bad key. load_script catches that error and returns one line of text prefixed
 * with the script path, so no ScriptError leaves this file. An empty path or an absent file yields
 * the default Script.
 */
#include "test_control.hpp"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace standin {
namespace {

using nlohmann::json;

// Script mistakes are a test's own bug: say exactly which key is wrong.
struct ScriptError {
    std::string text;
};

// where is the dotted path so far, so an extra key reads, for example, "unknown key
// answers./sign.foo". The first unknown key found ends the check.
void only_keys(const json& object, std::string_view where, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) throw ScriptError{std::string(where) + " must be an object"};
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (auto k : keys) known = known || k == key;
        if (!known) throw ScriptError{"unknown key " + std::string(where) + "." + key};
    }
}

std::string text(const json& value, std::string_view where) {
    if (!value.is_string()) throw ScriptError{std::string(where) + " must be a string"};
    return value.get<std::string>();
}

// Hex lets a script carry bytes that JSON text cannot: invalid UTF-8, a lone 0x80.
std::string hex_bytes(const json& value, std::string_view where) {
    // Spaces may fall anywhere, even inside a pair: "4 1" and "41" both give the byte 0x41, while
    // a lone "4" fails as odd.
    std::string out;
    // Holds the first digit of a pair until the second digit arrives; −1 means no digit is
    // pending.
    int high = -1;
    for (char c : text(value, where)) {
        if (c == ' ') continue;
        int digit = c >= '0' && c <= '9' ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
        if (digit < 0) throw ScriptError{std::string(where) + " must hold hex digits"};
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) throw ScriptError{std::string(where) + " has an odd number of hex digits"};
    return out;
}

// A bad item reports the list's own path, not its index.
std::vector<std::string> text_list(const json& value, std::string_view where, bool hex) {
    if (!value.is_array()) throw ScriptError{std::string(where) + " must be a list of strings"};
    std::vector<std::string> out;
    for (const auto& item : value) out.push_back(hex ? hex_bytes(item, where) : text(item, where));
    return out;
}

// When both forms of a field are given, the _hex one is read later and wins. status must lie from
// 100 to 999, and delay_ms must be a non-negative integer.
ScriptedAnswer read_answer(const json& object, const std::string& where) {
    only_keys(object, where,
              {"status", "body", "body_hex", "token_header", "token_header_hex", "delay_ms", "cut_body"});
    ScriptedAnswer answer;
    if (object.contains("status")) {
        const json& status = object["status"];
        if (!status.is_number_integer() || status.get<int>() < 100 || status.get<int>() > 999)
            throw ScriptError{where + ".status must be an integer from 100 to 999"};
        answer.status = status.get<int>();
    }
    if (object.contains("body")) answer.body = text(object["body"], where + ".body");
    if (object.contains("body_hex")) answer.body = hex_bytes(object["body_hex"], where + ".body_hex");
    if (object.contains("token_header"))
        answer.token_header = text_list(object["token_header"], where + ".token_header", false);
    if (object.contains("token_header_hex"))
        answer.token_header = text_list(object["token_header_hex"], where + ".token_header_hex", true);
    if (object.contains("delay_ms")) {
        if (!object["delay_ms"].is_number_unsigned()) throw ScriptError{where + ".delay_ms must be a whole number"};
        answer.delay = std::chrono::milliseconds(object["delay_ms"].get<std::int64_t>());
    }
    if (object.contains("cut_body")) {
        if (!object["cut_body"].is_boolean()) throw ScriptError{where + ".cut_body must be true or false"};
        answer.cut_body = object["cut_body"].get<bool>();
    }
    return answer;
}

// stderr_hex is appended after stderr, so both may be used together. answers are keyed by request
// path, and refuse_pdf maps a digest string to its refusal text with no check of the digest's
// form.
Script read_script(const json& root) {
    only_keys(root, "script", {"stderr", "stderr_hex", "child", "session_idle_seconds", "answers", "refuse_pdf"});
    Script script;
    if (root.contains("stderr")) script.stderr_bytes = text(root["stderr"], "stderr");
    if (root.contains("stderr_hex")) script.stderr_bytes += hex_bytes(root["stderr_hex"], "stderr_hex");
    if (root.contains("child")) {
        script.child = text_list(root["child"], "child", false);
        if (script.child.empty()) throw ScriptError{"child must name a program"};
    }
    if (root.contains("session_idle_seconds")) {
        const json& idle = root["session_idle_seconds"];
        if (!idle.is_number() || idle.get<double>() < 0)
            throw ScriptError{"session_idle_seconds must be a number of seconds"};
        script.session_idle = std::chrono::duration<double>(idle.get<double>());
    }
    if (root.contains("answers")) {
        const json& answers = root["answers"];
        if (!answers.is_object()) throw ScriptError{"answers must be an object keyed by path"};
        for (const auto& [path, answer] : answers.items())
            script.answers[path] = read_answer(answer, "answers." + path);
    }
    if (root.contains("refuse_pdf")) {
        const json& refused = root["refuse_pdf"];
        if (!refused.is_object()) throw ScriptError{"refuse_pdf must be an object keyed by SHA-256"};
        for (const auto& [digest, why] : refused.items())
            script.refused_pdfs[digest] = text(why, "refuse_pdf." + digest);
    }
    return script;
}

}  // namespace

std::expected<Script, std::string> load_script(const std::string& path) {
    if (path.empty()) return Script{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // An absent file counts as no script, but a file that exists and cannot be opened is an
        // error.
        if (access(path.c_str(), F_OK) != 0) return Script{};
        return std::unexpected("Failed to read script " + path);
    }
    std::stringstream content;
    content << in.rdbuf();
    // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
    const json root = json::parse(content.str(), nullptr, false);
    if (root.is_discarded()) return std::unexpected("Script " + path + " is not valid JSON");
    try {
        return read_script(root);
    } catch (const ScriptError& e) {
        return std::unexpected("Script " + path + ": " + e.text);
    }
}

// Does nothing when no log path was given. The file is opened, appended to and closed for each
// entry, with the mutex held so that entries from concurrent requests do not interleave.
void RequestLog::write(const nlohmann::ordered_json& entry) {
    if (path_.empty()) return;
    // Header values and the description may hold any bytes; keep the line valid UTF-8.
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    // O_CREAT makes the log on first use, and O_APPEND writes each line at the file's current end.
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write call per line keeps lines whole for a reader tailing the file.
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace standin
