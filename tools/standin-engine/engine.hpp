#pragma once

// The engine protocol without the HTTP server: checks a request strictly and answers it as the
// signing engine would, with one line of text for every refusal.

#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standin {

enum class Endpoint { sign, sign_multi, session_start, session_sign };

struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::string> token_header;  // values of X-Session-Token
};

Answer refusal(int status, std::string text);

class Engine {
public:
    using Clock = std::chrono::steady_clock;

    // `token` is the decoded query parameter of /session/sign, absent when not given. What the
    // request log should show of the form is added to `log`. A PDF whose SHA-256 (hex) is a key of
    // `refused_pdfs` is refused with 422 and that text once the form is found good, before any session opens.
    Answer sign(Endpoint endpoint, const std::vector<Part>& parts, const std::optional<std::string>& token,
                std::chrono::duration<double> session_idle, nlohmann::ordered_json& log,
                const std::map<std::string, std::string, std::less<>>& refused_pdfs = {});
    Answer end_session(const std::optional<std::string>& token, std::chrono::duration<double> session_idle);
    Answer certificates() const;

private:
    // Refuses a missing, unknown or idle-expired token; a live session is marked as used, or ended.
    std::expected<void, Answer> use_session(const std::optional<std::string>& token,
                                            std::chrono::duration<double> idle, bool end);

    std::mutex mutex_;
    std::map<std::string, Clock::time_point, std::less<>> sessions_;  // token -> last use
};

std::string_view endpoint_path(Endpoint endpoint);

}  // namespace standin
