#include "sign/engine_client.hpp"

#include "lib/utf8.hpp"
#include "platform/memory.hpp"
#include "platform/ports.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace sealdesk::sign {

std::chrono::milliseconds EngineEndpoint::time_limit(Endpoint e) const {
    switch (e) {
        case Endpoint::sign: return sign;
        case Endpoint::sign_multi: return sign_multi;
        case Endpoint::session_start: return session_start;
        case Endpoint::session_sign: return session_sign;
        case Endpoint::session_end: return session_end;
        case Endpoint::certificates: return certificates;
    }
    return sign;
}

namespace {

std::mutex settings_mutex;

EngineEndpoint& settings_slot() {
    static EngineEndpoint s;
    return s;
}

// Where the engine's start has come, as far as its key is concerned.
struct EngineKey {
    enum class Phase { unpinned, launched, pinned, down } phase = Phase::unpinned;
    std::string pin;   // pinned: the pin
    EngineDown down;   // down: why, and when it may start again
};

std::mutex key_mutex;
std::condition_variable key_changed;

EngineKey& key_slot() {
    static EngineKey k;
    return k;
}

std::function<void()>& restarter_slot() {
    static std::function<void()> r;
    return r;
}

std::function<void(std::chrono::milliseconds)>& end_check_slot() {
    static std::function<void(std::chrono::milliseconds)> c;
    return c;
}

// How long an engine whose connection broke has to end: a signal closes its
// sockets a moment before it is gone, an engine told to end closes them first.
constexpr auto kEndGrace = std::chrono::seconds(2);

void set_key(EngineKey key) {
    {
        std::lock_guard lk(key_mutex);
        key_slot() = std::move(key);
    }
    key_changed.notify_all();
}

// "in a few seconds", "in 30 seconds", "now"
std::string wait_phrase(const std::optional<std::chrono::steady_clock::time_point>& retry_at) {
    if (!retry_at) return "later";
    const auto left = *retry_at - std::chrono::steady_clock::now();
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    if (seconds <= 0) return "now";
    if (seconds <= 5) return "in a few seconds";
    return fmt::format("in {} seconds", seconds);
}

// What calls answer while the engine is down.
std::string down_text(const EngineDown& down) {
    if (!down.says_when) return down.text;
    return down.text + " " + wait_phrase(down.retry_at);
}

// The port of "https://localhost:18899"; none without one.
std::optional<int> url_port(std::string_view url) {
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find('/'));
    const auto colon = url.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == url.size()) return std::nullopt;
    int port = 0;
    for (char c : url.substr(colon + 1)) {
        if (c < '0' || c > '9' || port > 65535) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return port;
}

// Whether a call now starts the engine that is down: once its pause is over,
// or, when its port was taken, as soon as the port is free and not before.
bool may_start_again(const EngineDown& down, const EngineEndpoint& settings) {
    if (down.waits_for_port) {
        if (auto port = url_port(settings.base_url)) {
            // A check that fails says nothing: the pause decides.
            if (auto free = platform::loopback_port_free(*port)) return *free;
        }
    }
    return down.retry_at && std::chrono::steady_clock::now() >= *down.retry_at;
}

// The pin for this call (none: nothing to pin), or why no call is made.
std::expected<std::optional<std::string>, EngineError> key_for_call(const EngineEndpoint& settings) {
    using Phase = EngineKey::Phase;
    std::unique_lock lk(key_mutex);
    if (key_slot().phase == Phase::down && restarter_slot() && may_start_again(key_slot().down, settings)) {
        // This call starts the engine again; calls that come meanwhile wait for its key.
        key_slot().phase = Phase::launched;
        auto restart = restarter_slot();
        lk.unlock();
        restart();
        lk.lock();
    }
    key_changed.wait_for(lk, settings.key_hand_over, [] { return key_slot().phase != Phase::launched; });
    const EngineKey& k = key_slot();
    switch (k.phase) {
        case Phase::unpinned: return std::nullopt;
        case Phase::pinned: return k.pin;
        case Phase::launched:
            return std::unexpected(
                EngineError{EngineErrorKind::no_answer, "the signing engine has not finished starting"});
        case Phase::down: break;
    }
    return std::unexpected(EngineError{EngineErrorKind::not_ours, down_text(k.down)});
}

// After a call whose connection broke or time ran out: what calls answer now
// that its engine has ended, or none while it runs on.
std::optional<std::string> text_if_engine_ended(std::chrono::milliseconds grace) {
    std::function<void(std::chrono::milliseconds)> settle;
    {
        std::lock_guard lk(key_mutex);
        settle = end_check_slot();
    }
    if (!settle) return std::nullopt;
    settle(grace);
    std::lock_guard lk(key_mutex);
    if (key_slot().phase != EngineKey::Phase::down) return std::nullopt;
    return down_text(key_slot().down);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_unreserved(c)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using MimeHandle = std::unique_ptr<curl_mime, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// Reads one caller-owned buffer into a form part without copying it first.
struct Source {
    const char* data;
    size_t size;
    size_t pos = 0;
};

size_t source_read(char* buf, size_t size, size_t nitems, void* arg) {
    auto* s = static_cast<Source*>(arg);
    const size_t n = std::min(size * nitems, s->size - s->pos);
    if (n) std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return n;
}

int source_seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<Source*>(arg);
    curl_off_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? static_cast<curl_off_t>(s->pos)
                                                                   : static_cast<curl_off_t>(s->size);
    const curl_off_t target = base + offset;
    if (target < 0 || target > static_cast<curl_off_t>(s->size)) return CURL_SEEKFUNC_FAIL;
    s->pos = static_cast<size_t>(target);
    return CURL_SEEKFUNC_OK;
}

constexpr unsigned long long kMaxReserve = 1ull << 30;

// What the transfer collected as it ran.
struct Transfer {
    EngineAnswer answer;
    long last_status = 0;        // of the latest status line (100 Continue included)
    bool headers_complete = false;
    bool read_body = true;
    bool stopped_after_headers = false;
};

size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t len = size * nitems;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer's headers are dropped.
        t->answer.headers.clear();
        t->headers_complete = false;
        auto sp = line.find(' ');
        t->last_status =
            sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->last_status >= 200) {
            t->headers_complete = true;
            t->answer.status = t->last_status;
            if (!t->read_body) {
                t->stopped_after_headers = true;
                return 0;  // enough: the body is not wanted
            }
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::string value(trim_blanks(line.substr(colon + 1)));
        // A signed PDF can be large: make room once instead of growing step by step.
        if (iequals(name, "Content-Length")) {
            const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
            if (n > 0 && n <= kMaxReserve) {
                t->answer.body.reserve(static_cast<size_t>(n));
                platform::advise_huge_pages(t->answer.body.data(), t->answer.body.capacity());
            }
        }
        t->answer.headers.emplace_back(std::move(name), std::move(value));
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t nitems, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t len = size * nitems;
    t->answer.body.insert(t->answer.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                          reinterpret_cast<const std::uint8_t*>(data) + len);
    return len;
}

// The detailed text when libcurl gave one ("Operation timed out after ...").
std::string curl_error_text(CURLcode rc, const char* errbuf) {
    if (errbuf && *errbuf) return errbuf;
    return curl_easy_strerror(rc);
}

}  // namespace

EngineEndpoint engine_endpoint() {
    std::lock_guard lk(settings_mutex);
    return settings_slot();
}

void set_engine_endpoint(EngineEndpoint settings) {
    std::lock_guard lk(settings_mutex);
    settings_slot() = std::move(settings);
}

void engine_launched() { set_key({EngineKey::Phase::launched, {}, {}}); }

void pin_engine_key(std::string pin) {
    const auto phase = pin.empty() ? EngineKey::Phase::unpinned : EngineKey::Phase::pinned;
    set_key({phase, std::move(pin), {}});
}

void engine_down(EngineDown down) { set_key({EngineKey::Phase::down, {}, std::move(down)}); }

namespace {
std::atomic<unsigned> engine_stops{0};
}  // namespace

void engine_stopping() { engine_stops.fetch_add(1); }

void set_engine_restarter(std::function<void()> restart) {
    std::lock_guard lk(key_mutex);
    restarter_slot() = std::move(restart);
}

void set_engine_end_check(std::function<void(std::chrono::milliseconds)> settle) {
    std::lock_guard lk(key_mutex);
    end_check_slot() = std::move(settle);
}

std::string_view endpoint_path(Endpoint e) {
    switch (e) {
        case Endpoint::sign: return "/sign";
        case Endpoint::sign_multi: return "/sign/multi";
        case Endpoint::session_start: return "/session/start";
        case Endpoint::session_sign: return "/session/sign";
        case Endpoint::session_end: return "/session/end";
        case Endpoint::certificates: return "/certificates";
    }
    return "/";
}

std::string endpoint_url(const EngineEndpoint& settings, Endpoint e, const std::optional<std::string>& token) {
    std::string url = settings.base_url + std::string(endpoint_path(e));
    if (token) url += "?token=" + percent_encode(*token);
    return url;
}

std::string status_with_reason(long status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::vector<std::string> EngineAnswer::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) out.push_back(v);
    return out;
}

std::optional<std::string> EngineAnswer::body_text() const {
    if (body_error) return std::nullopt;
    return utf8::lossy({reinterpret_cast<const char*>(body.data()), body.size()});
}

namespace {

// `sent`: set once the request went out to an engine (its connection may
// then break because the engine ended); `timed_out`: its time limit ran out.
std::expected<EngineAnswer, EngineError> perform_call(const EngineCall& call, bool& sent, bool& timed_out) {
    global_init();
    const EngineEndpoint settings = engine_endpoint();
    const std::string url = endpoint_url(settings, call.endpoint, call.token);
    auto pin = key_for_call(settings);
    if (!pin) return std::unexpected(pin.error());

    CurlHandle h(curl_easy_init());
    if (!h) return std::unexpected(EngineError{EngineErrorKind::client_init, "curl_easy_init failed"});

    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.read_body = call.read_body;
    Source pdf_src{}, meta_src{};
    MimeHandle mime;
    HeaderList headers;

    bool ok = true;
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf));
    set(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()));
    // Worker threads: no signals for time-outs.
    set(curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit(call.endpoint).count())));
    // The engine presents its own self-signed certificate: no authority to check it against,
    // but the key of our engine is pinned, checked in the handshake before anything is sent.
    set(curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L));
    set(curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L));
    if (*pin) set(curl_easy_setopt(h.get(), CURLOPT_PINNEDPUBLICKEY, (*pin)->c_str()));
    // The engine is local: a proxy from the environment must not see the PDF.
    set(curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t));

    if (call.form) {
        mime.reset(curl_mime_init(h.get()));
        if (!mime) return std::unexpected(EngineError{EngineErrorKind::client_init, "curl_mime_init failed"});
        pdf_src = {reinterpret_cast<const char*>(call.form->pdf.data()), call.form->pdf.size()};
        meta_src = {call.form->meta_json.data(), call.form->meta_json.size()};

        curl_mimepart* pdf = curl_mime_addpart(mime.get());
        ok = ok && pdf;
        if (pdf) {
            set(curl_mime_name(pdf, "pdf"));
            set(curl_mime_filename(pdf, "document.pdf"));
            set(curl_mime_type(pdf, "application/pdf"));
            set(curl_mime_data_cb(pdf, static_cast<curl_off_t>(pdf_src.size), &source_read, &source_seek, nullptr,
                                  &pdf_src));
        }
        curl_mimepart* meta = curl_mime_addpart(mime.get());
        ok = ok && meta;
        if (meta) {
            set(curl_mime_name(meta, "meta"));
            set(curl_mime_data_cb(meta, static_cast<curl_off_t>(meta_src.size), &source_read, &source_seek, nullptr,
                                  &meta_src));
        }
        set(curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, mime.get()));
        // Send the body straight away instead of waiting for "100 Continue".
        headers.reset(curl_slist_append(nullptr, "Expect:"));
        ok = ok && headers;
        set(curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get()));
    } else if (call.endpoint != Endpoint::certificates) {
        set(curl_easy_setopt(h.get(), CURLOPT_POST, 1L));
        set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, ""));
        set(curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, 0L));
        // An empty POST has no content type to announce.
        headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        ok = ok && headers;
        set(curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get()));
    }
    if (!ok) {
        return std::unexpected(EngineError{EngineErrorKind::client_init,
                                           *errbuf ? std::string(errbuf) : std::string("could not set up the request")});
    }

    sent = true;
    const CURLcode rc = curl_easy_perform(h.get());
    timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc == CURLE_OK) {
        // A transfer can end without any status line (HTTP/0.9 is off by default).
        if (!t.headers_complete) {
            long code = 0;
            curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
            t.answer.status = code;
        }
        return std::move(t.answer);
    }
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        return std::unexpected(EngineError{EngineErrorKind::not_ours, std::string(kPortTakenText)});
    if (t.stopped_after_headers) return std::move(t.answer);
    if (t.headers_complete) {
        // The status arrived but the body did not, in full.
        t.answer.body_error = curl_error_text(rc, errbuf);
        return std::move(t.answer);
    }
    return std::unexpected(EngineError{EngineErrorKind::no_answer, curl_error_text(rc, errbuf)});
}

}  // namespace

std::expected<EngineAnswer, EngineError> call_engine(const EngineCall& call) {
    const unsigned stops_before = engine_stops.load();
    bool sent = false, timed_out = false;
    auto result = perform_call(call, sent, timed_out);
    if (engine_stops.load() != stops_before) {
        (result ? result->stop : result.error().stop) = EngineStop::ours;
        return result;
    }
    // A call whose engine ended under it says so, as calls during the pause do.
    const bool broke = sent && (result ? result->body_error.has_value()
                                       : result.error().kind == EngineErrorKind::no_answer);
    if (broke) {
        // A time limit that ran out leaves the engine no grace: one that hangs keeps the call's text at once.
        if (auto ended = text_if_engine_ended(timed_out ? std::chrono::milliseconds(0) : kEndGrace))
            return std::unexpected(EngineError{EngineErrorKind::not_ours, std::move(*ended)});
    }
    return result;
}

}  // namespace sealdesk::sign
