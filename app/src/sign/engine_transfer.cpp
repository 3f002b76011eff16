// One HTTPS exchange with the engine through libcurl: the upload from the caller's buffers, headers and body.
#include "sign/engine_transfer.hpp"

#include "lib/utf8.hpp"
#include "platform/memory.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace sealdesk::sign {
namespace {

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

// One request on its handle, and all it points libcurl at: it stays in place
// until the transfer is over.
struct Request {
    CurlHandle h;
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    Source pdf_src{}, meta_src{};
    MimeHandle mime;
    HeaderList headers;
    bool ok = true;

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    void set(CURLcode rc) { ok = ok && rc == CURLE_OK; }
};

// Where the request goes and how: its time limit, the pinned key, no proxy,
// and where the answer is collected.
void set_options(Request& r, const std::string& url, std::chrono::milliseconds limit,
                 const std::optional<std::string>& pin) {
    CURL* h = r.h.get();
    r.set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r.errbuf));
    r.set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
    // Worker threads: no signals for time-outs.
    r.set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    r.set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())));
    // The engine presents its own self-signed certificate: no authority to check it against,
    // but the key of our engine is pinned, checked in the handshake before anything is sent.
    r.set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L));
    r.set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L));
    if (pin) r.set(curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin->c_str()));
    // The engine is local: a proxy from the environment must not see the PDF.
    r.set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
    r.set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header));
    r.set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.t));
    r.set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
    r.set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.t));
}

// The request's body: the signing form streamed from the caller's buffers,
// an empty POST, or none (GET /certificates).
std::expected<void, EngineError> set_body(Request& r, const EngineCall& call) {
    CURL* h = r.h.get();
    if (call.form) {
        r.mime.reset(curl_mime_init(h));
        if (!r.mime) return std::unexpected(EngineError{EngineErrorKind::client_init, "curl_mime_init failed"});
        r.pdf_src = {reinterpret_cast<const char*>(call.form->pdf.data()), call.form->pdf.size()};
        r.meta_src = {call.form->meta_json.data(), call.form->meta_json.size()};

        curl_mimepart* pdf = curl_mime_addpart(r.mime.get());
        r.ok = r.ok && pdf;
        if (pdf) {
            r.set(curl_mime_name(pdf, "pdf"));
            r.set(curl_mime_filename(pdf, "document.pdf"));
            r.set(curl_mime_type(pdf, "application/pdf"));
            r.set(curl_mime_data_cb(pdf, static_cast<curl_off_t>(r.pdf_src.size), &source_read, &source_seek, nullptr,
                                    &r.pdf_src));
        }
        curl_mimepart* meta = curl_mime_addpart(r.mime.get());
        r.ok = r.ok && meta;
        if (meta) {
            r.set(curl_mime_name(meta, "meta"));
            r.set(curl_mime_data_cb(meta, static_cast<curl_off_t>(r.meta_src.size), &source_read, &source_seek,
                                    nullptr, &r.meta_src));
        }
        r.set(curl_easy_setopt(h, CURLOPT_MIMEPOST, r.mime.get()));
        // Send the body straight away instead of waiting for "100 Continue".
        r.headers.reset(curl_slist_append(nullptr, "Expect:"));
        r.ok = r.ok && r.headers;
        r.set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers.get()));
    } else if (call.endpoint != Endpoint::certificates) {
        r.set(curl_easy_setopt(h, CURLOPT_POST, 1L));
        r.set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
        r.set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L));
        // An empty POST has no content type to announce.
        r.headers.reset(curl_slist_append(nullptr, "Content-Type:"));
        r.ok = r.ok && r.headers;
        r.set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers.get()));
    }
    return {};
}

// What the finished transfer gives the call.
std::expected<EngineAnswer, EngineError> answer_of(Request& r, CURLcode rc) {
    Transfer& t = r.t;
    if (rc == CURLE_OK) {
        // A transfer can end without any status line (HTTP/0.9 is off by default).
        if (!t.headers_complete) {
            long code = 0;
            curl_easy_getinfo(r.h.get(), CURLINFO_RESPONSE_CODE, &code);
            t.answer.status = code;
        }
        return std::move(t.answer);
    }
    if (rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH)
        return std::unexpected(EngineError{EngineErrorKind::not_ours, std::string(kPortTakenText)});
    if (t.stopped_after_headers) return std::move(t.answer);
    if (t.headers_complete) {
        // The status arrived but the body did not, in full.
        t.answer.body_error = curl_error_text(rc, r.errbuf);
        return std::move(t.answer);
    }
    return std::unexpected(EngineError{EngineErrorKind::no_answer, curl_error_text(rc, r.errbuf)});
}

}  // namespace

std::expected<EngineAnswer, EngineError> run_transfer(const EngineCall& call, const std::string& url,
                                                      std::chrono::milliseconds limit,
                                                      const std::optional<std::string>& pin, bool& sent,
                                                      bool& timed_out) {
    global_init();
    Request r;
    r.h.reset(curl_easy_init());
    if (!r.h) return std::unexpected(EngineError{EngineErrorKind::client_init, "curl_easy_init failed"});
    r.t.read_body = call.read_body;
    set_options(r, url, limit, pin);
    if (auto body = set_body(r, call); !body) return std::unexpected(std::move(body.error()));
    if (!r.ok) {
        return std::unexpected(EngineError{EngineErrorKind::client_init,
                                           *r.errbuf ? std::string(r.errbuf) : std::string("could not set up the request")});
    }

    sent = true;
    const CURLcode rc = curl_easy_perform(r.h.get());
    timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    return answer_of(r, rc);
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

}  // namespace sealdesk::sign
