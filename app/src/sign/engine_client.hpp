#pragma once
// The one HTTPS client routine for every call to the signing engine. Each call
// builds its own libcurl handle with the endpoint's total time limit, no
// proxy, and nothing else of our own. The engine presents its own self-signed
// certificate: no authority vouches for it, but the key of the engine this
// application started is pinned (handed over by the engine at its start).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sealdesk::sign {

enum class Endpoint { sign, sign_multi, session_start, session_sign, session_end, certificates };

// Where the engine listens and how long each call may take. The application
// uses the defaults; tests point it at a stand-in and shorten the limits.
struct EngineEndpoint {
    std::string base_url = "https://localhost:18899";
    std::chrono::milliseconds sign{std::chrono::seconds(300)};
    std::chrono::milliseconds sign_multi{std::chrono::seconds(600)};
    std::chrono::milliseconds session_start{std::chrono::seconds(300)};
    std::chrono::milliseconds session_sign{std::chrono::seconds(180)};
    std::chrono::milliseconds session_end{std::chrono::seconds(10)};
    std::chrono::milliseconds certificates{std::chrono::seconds(30)};
    // How long a call waits for a starting engine to hand over its key.
    std::chrono::milliseconds key_hand_over{std::chrono::seconds(30)};

    std::chrono::milliseconds time_limit(Endpoint e) const;
};

// What the user reads when the port is held by a program that is not our engine.
inline constexpr std::string_view kPortTakenText =
    "The signing engine could not start: port 18899 is in use by another program";
// What the user reads when our engine could not be started; {} is why.
inline constexpr std::string_view kStartFailedText = "The signing engine could not start: {}";

// The key of the engine this application started, as its start goes on. Until
// `engine_launched`, nothing is pinned (tests, `sealdesk-cmd` without a pin).
// Launched: calls wait, bounded, for the hand-over. Handed over (or pinned by
// `pin_engine_key`): every call pins that key, "sha256//" and the base64
// SHA-256 of its SubjectPublicKeyInfo. An empty pin pins nothing. Down (a
// start that failed, an engine that ended): calls fail at once with the
// down text and nothing is sent to whatever listens, until the engine may be
// started again; then the next call runs the restarter (which launches a new
// engine and so a new key) and waits for the new key.
void engine_launched();
void pin_engine_key(std::string pin);

struct EngineDown {
    // What happened, in the user's words.
    std::string text;
    // The text ends with "try again": calls add when ("in a few seconds").
    bool says_when = false;
    // From when the next call starts the engine again; none: never.
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    // Another program holds the engine's port: the next call that finds the
    // port free starts the engine, pause or not, and none starts it before.
    bool waits_for_port = false;
};
void engine_down(EngineDown down);
void set_engine_restarter(std::function<void()> restart);

// Asked after a call whose connection broke: `settle(grace)` gives an engine
// of ours up to `grace` to end, and once it has ended waits, bounded, until
// its end has been told (`engine_down`). The call then answers what calls
// during the pause answer; an engine still running keeps the call's own text.
void set_engine_end_check(std::function<void(std::chrono::milliseconds grace)> settle);

// This application is stopping the engine (the window closes, an update
// installs). A call under way meanwhile ends because the user asked for it,
// and says so (`EngineStop::ours`).
void engine_stopping();

// Process-wide settings (copied at the start of each call).
EngineEndpoint engine_endpoint();
void set_engine_endpoint(EngineEndpoint settings);

// Path of an endpoint: "/sign", "/sign/multi", "/session/start", ...
std::string_view endpoint_path(Endpoint e);
// Full URL; the token goes into the query percent-encoded (plain tokens stay as
// they are), so '&', '+' or a space reach the engine intact.
std::string endpoint_url(const EngineEndpoint& settings, Endpoint e, const std::optional<std::string>& token);

// The multipart body of the signing endpoints: part "pdf" (file name
// "document.pdf", type application/pdf), then text part "meta". Both buffers
// belong to the caller and are streamed from, not copied.
struct SignForm {
    std::span<const std::uint8_t> pdf;
    std::string_view meta_json;
};

struct EngineCall {
    Endpoint endpoint = Endpoint::sign;
    std::optional<std::string> token;  // ?token= for session_sign / session_end
    std::optional<SignForm> form;      // none: no body (GET /certificates, POST /session/end)
    bool read_body = true;             // false: stop once the status and headers are in
};

// Whether this application stopped the engine while the call was under way:
// what the call then ends with is the stop's doing, not a fault.
enum class EngineStop { none, ours };

// Why a call produced no answer to judge.
enum class EngineErrorKind {
    client_init,  // the HTTPS client could not be built; nothing was sent
    no_answer,    // refused, broken, or the time limit ran out before the status arrived
    not_ours,     // no engine of ours answers there (another listener, ours never started, or it ended
                  // while the call was under way); `text` is for the user as it stands
};

struct EngineError {
    EngineErrorKind kind;
    std::string text;  // the client's error text, for "... {}" messages
    EngineStop stop = EngineStop::none;
};

// An answer whose status line and headers arrived.
struct EngineAnswer {
    long status = 0;
    // Every response header of the final answer, raw bytes, in arrival order;
    // the value without surrounding blanks and line end.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    // Set when the body could not be read in full (cut short, time limit ran
    // out while reading, ...): the client's error text. `body` is then partial.
    std::optional<std::string> body_error;
    EngineStop stop = EngineStop::none;

    bool is_success() const { return status >= 200 && status <= 299; }
    // Every value of header `name` (matched without regard to case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    // The body as UTF-8 text, invalid sequences replaced by U+FFFD; none when
    // the body could not be read.
    std::optional<std::string> body_text() const;
};

// Sends one request and waits for the whole answer within the endpoint's time
// limit. A POST for every endpoint except certificates (GET).
std::expected<EngineAnswer, EngineError> call_engine(const EngineCall& call);

// "500 Internal Server Error"; "599 <unknown status code>" without a phrase.
std::string status_with_reason(long status);

}  // namespace sealdesk::sign
