// Command-line host of the back end: one request per line on standard input,
//   {"id": ANY, "cmd": NAME, "args": {...}}      or  {"cmd": NAME, "bytes": "..."}
// and one answer per line on standard output, in the order answers arrive:
//   {"id": ANY, "ok": true, "value": REPLY}      or  {"id": ANY, "ok": false, "error": TEXT}
// It uses the same data folders as the application (HOME and the XDG variables)
// and, as the application does, clears at its start what writes killed half-way
// left in the signed-output folder.
// Options: --engine-url URL  talk to a signing engine elsewhere than the default;
//          --engine-pin sha256//BASE64  send documents only to the engine with that key
//          (the pin the engine prints at its start);
//          --update-api URL --ca-file PATH  probe a stand-in update server whose
//          certificate authority is PATH (tests).
#include "lib/json_parse.hpp"
#include "lib/json_record.hpp"
#include "connectivity/https.hpp"
#include "lib/log.hpp"
#include "platform/memory.hpp"
#include "platform/partial_file.hpp"
#include "root/commands.hpp"
#include "sign/engine_client.hpp"
#include "sign/signed_output.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

using sealdesk::json_io::json;

namespace {

// Answers come from the reading thread and from task threads alike. Each
// line goes out whole with plain writes under one lock: no stream buffer is
// shared with the reading side, so no answer is flushed twice or torn.
std::mutex out_mutex;

void write_all(std::string_view head, std::string_view body, std::string_view tail) {
    iovec parts[3] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()},
                      {const_cast<char*>(tail.data()), tail.size()}};
    iovec* v = parts;
    int left = 3;
    std::lock_guard lk(out_mutex);
    while (left > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, v, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nobody reads the answers any more
        }
        auto done = static_cast<size_t>(n);
        while (left > 0 && done >= v->iov_len) done -= v->iov_len, ++v, --left;
        if (left > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
}

void emit(const json& id, bool ok, const std::string& text) {
    std::string head = "{";
    if (!id.is_null()) head += "\"id\":" + sealdesk::json_io::dump(id) + ",";
    // The reply may be a whole document: it is written from where it lies.
    if (ok) return write_all(head + "\"ok\":true,\"value\":", text, "}\n");
    write_all(head + "\"ok\":false,\"error\":" + sealdesk::json_io::dump(json(text)), {}, "}\n");
}

// Lines of standard input. A long line (a document as base64) is handed over
// in the buffer it was read into, not copied out of it.
class LineReader {
public:
    LineReader() {
        // From a file the size is known: the buffer is made once.
        struct stat st {};
        if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            grow(static_cast<size_t>(st.st_size) + 1);
    }

    std::optional<std::string> next() {
        for (;;) {
            if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', used_ - scanned_)) {
                const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
                return take(end, end + 1);
            }
            scanned_ = used_;
            if (eof_) {
                if (used_ == start_) return std::nullopt;
                return take(used_, used_);
            }
            fill();
        }
    }

private:
    static constexpr size_t kChunk = 1 << 16;  // the first buffer from a pipe
    static constexpr size_t kHandOverFrom = 1 << 16;

    void grow(size_t size) {
        buf_.reserve(size);
        sealdesk::platform::advise_huge_pages(buf_.data(), buf_.capacity());
        buf_.resize_and_overwrite(size, [](char*, size_t n) { return n; });  // no zero fill
    }

    void fill() {
        if (start_ > 0 && (start_ == used_ || start_ >= buf_.size() / 2)) {
            std::memmove(buf_.data(), buf_.data() + start_, used_ - start_);
            used_ -= start_, scanned_ -= start_, start_ = 0;
        }
        if (used_ == buf_.size()) grow(std::max(buf_.size() * 2, kChunk));
        const ssize_t n = ::read(STDIN_FILENO, buf_.data() + used_, buf_.size() - used_);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) eof_ = true;
        else used_ += static_cast<size_t>(n);
    }

    // The line [start_, end); reading goes on at `next`.
    std::string take(size_t end, size_t next) {
        std::string line;
        if (end - start_ >= kHandOverFrom) {
            std::string rest(buf_.data() + next, used_ - next);
            line = std::move(buf_);
            if (start_ > 0) std::memmove(line.data(), line.data() + start_, end - start_);
            line.resize(end - start_);
            buf_ = std::move(rest);
            used_ = buf_.size();
            start_ = scanned_ = 0;
        } else {
            line.assign(buf_.data() + start_, end - start_);
            start_ = scanned_ = next;
        }
        return line;
    }

    std::string buf_;
    size_t start_ = 0;    // first byte of the current line
    size_t scanned_ = 0;  // searched for a line end up to here
    size_t used_ = 0;     // bytes read
    bool eof_ = false;
};

// Moves `key` out of the request, when present.
std::optional<json> take(json& req, const char* key) {
    auto& members = *req.get_ptr<json::object_t*>();
    auto it = members.find(key);
    if (it == members.end()) return std::nullopt;
    return std::move(it->second);
}

}  // namespace

int main(int argc, char** argv) {
    sealdesk::log::init_from_env();
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--engine-url" && i + 1 < argc) {
            auto settings = sealdesk::sign::engine_endpoint();
            settings.base_url = argv[++i];
            sealdesk::sign::set_engine_endpoint(std::move(settings));
        } else if (std::string_view(argv[i]) == "--engine-pin" && i + 1 < argc) {
            sealdesk::sign::pin_engine_key(argv[++i]);
        } else if (std::string_view(argv[i]) == "--update-api" && i + 1 < argc) {
            auto server = sealdesk::https::update_server();
            server.api_base = argv[++i];
            sealdesk::https::set_update_server(std::move(server));
        } else if (std::string_view(argv[i]) == "--ca-file" && i + 1 < argc) {
            auto server = sealdesk::https::update_server();
            server.ca_file = argv[++i];
            sealdesk::https::set_update_server(std::move(server));
        } else {
            std::cerr << "usage: sealdesk-cmd [--engine-url URL] [--engine-pin sha256//BASE64] [--update-api URL] "
                         "[--ca-file PATH]\n";
            return 2;
        }
    }
    sealdesk::platform::remove_dead_partials(sealdesk::sign::signed_output_path());
    LineReader lines;
    while (auto line = lines.next()) {
        if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = sealdesk::json_io::parse(std::move(*line));
        std::string().swap(*line);
        if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
            emit(nullptr, false, "bad request line: expected {\"cmd\": NAME, \"args\": {...}}");
            continue;
        }
        json& req = *parsed;
        json id = take(req, "id").value_or(json());
        std::string cmd = std::move(*req["cmd"].get_ptr<std::string*>());
        sealdesk::Args args = take(req, "args").value_or(json::object());
        if (auto bytes = take(req, "bytes")) {
            std::string b = bytes->is_string() ? std::move(*bytes->get_ptr<std::string*>()) : std::string();
            args = sealdesk::BytesPayload{{b.begin(), b.end()}};
        }
        sealdesk::dispatch({std::move(cmd), std::move(args),
                            sealdesk::Reply([id = std::move(id)](bool ok, std::string text) { emit(id, ok, text); })});
    }
    sealdesk::wait_for_tasks();
    return 0;
}
