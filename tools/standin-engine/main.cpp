// The stand-in signing engine: answers the signing engine's HTTPS protocol on 127.0.0.1 for
// development and tests. Started as the engine is: `standin-engine -Dsigner.port=N -jar <archive>`.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "engine.hpp"
#include "test_control.hpp"
#include "tls.hpp"

extern char** environ;

namespace standin {
namespace {

// Whether another socket holds the loopback port (a bind as the server's fails with EADDRINUSE).
bool port_in_use(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

using nlohmann::ordered_json;

struct Options {
    int port = 18899;
    std::string log_path;     // request log, JSON lines
    std::string script_path;  // per-test script, re-read on each request
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    if (const char* path = std::getenv("STANDIN_ENGINE_LOG")) options.log_path = path;
    if (const char* path = std::getenv("STANDIN_ENGINE_SCRIPT")) options.script_path = path;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-Dsigner.port=")) {
            const std::string value(arg.substr(std::strlen("-Dsigner.port=")));
            char* end = nullptr;
            const long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || port < 0 || port > 65535)
                return std::unexpected(fmt::format("Invalid port: {}", value));
            options.port = static_cast<int>(port);
        } else if (arg.starts_with("--log=")) {
            options.log_path = arg.substr(std::strlen("--log="));
        } else if (arg.starts_with("--script=")) {
            options.script_path = arg.substr(std::strlen("--script="));
        }
        // Everything else ("-jar", the archive path) belongs to the real engine's runtime.
    }
    return options;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Started in the engine's own process group, so only a stop that ends the whole tree ends it.
std::expected<pid_t, std::string> start_child(const std::vector<std::string>& command) {
    std::vector<char*> args;
    for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
        return std::unexpected(fmt::format("Failed to start child {}: {}", command[0], std::strerror(rc)));
    return pid;
}

std::optional<std::string> token_param(const httplib::Request& req) {
    if (!req.has_param("token")) return std::nullopt;
    return req.get_param_value("token");
}

class Service {
public:
    Service(std::string log_path, std::string script_path)
        : log_(std::move(log_path)), script_path_(std::move(script_path)) {}

    RequestLog& log() { return log_; }

    void signing(Endpoint endpoint, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
        auto entry = request_entry(req);
        std::vector<Part> parts;
        const bool multipart = req.is_multipart_form_data();
        bool read = false;
        if (multipart) {
            read = reader(
                [&](const httplib::MultipartFormData& header) {
                    parts.push_back({header.name, header.filename, header.content_type, {}});
                    return true;
                },
                [&](const char* data, std::size_t size) {
                    parts.back().content.append(data, size);
                    return true;
                });
        } else {
            read = reader([](const char*, std::size_t) { return true; });
        }

        if (req.has_header("Origin")) return refuse_origin(req, res, Ending::keep_alive);
        const auto script = load_script(script_path_);
        Answer answer;
        if (!script) {
            answer = refusal(500, script.error());
        } else if (!multipart) {
            answer = refusal(400, "Request body must be multipart/form-data");
        } else if (!read) {
            answer = refusal(400, "Malformed multipart body");
        } else {
            answer = engine_.sign(endpoint, parts, token_param(req), script->session_idle, entry, script->refused_pdfs);
        }
        respond(req, res, std::move(answer), std::move(entry), script);
    }

    void end_session(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        // A POST without Content-Length or Transfer-Encoding has no body; asking to read one
        // would be refused by the server library.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            reader([](const char*, std::size_t) { return true; });
        if (req.has_header("Origin")) return refuse_origin(req, res, Ending::keep_alive);
        const auto script = load_script(script_path_);
        Answer answer = script ? engine_.end_session(token_param(req), script->session_idle)
                               : refusal(500, script.error());
        respond(req, res, std::move(answer), request_entry(req), script);
    }

    void certificates(const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Origin")) return refuse_origin(req, res, Ending::keep_alive);
        const auto script = load_script(script_path_);
        respond(req, res, script ? engine_.certificates() : refusal(500, script.error()), request_entry(req), script);
    }

    enum class Ending { keep_alive, close, cut_short };

    // Web pages have no business with the engine: a request that a browser marks with its origin
    // is refused. A client still waiting for 100 Continue has sent no body yet; its connection is
    // closed after the answer so that a body sent anyway is never taken for the next request.
    void refuse_origin(const httplib::Request& req, httplib::Response& res, Ending ending) {
        auto entry = request_entry(req);
        entry["status"] = 403;
        log_.write(entry);
        send(res, refusal(403, "Requests from web pages are refused"), ending);
    }

private:
    static ordered_json request_entry(const httplib::Request& req) {
        const auto query_start = req.target.find('?');
        ordered_json headers = ordered_json::array();
        for (const auto& [name, value] : req.headers) {
            // The server library files the peer's addresses among the headers; the client sent none of them.
            if (name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" || name == "REMOTE_PORT")
                continue;
            headers.push_back({name, value});
        }
        return {{"event", "request"},
                {"method", req.method},
                {"path", req.path},
                {"query", query_start == std::string::npos ? "" : req.target.substr(query_start + 1)},
                {"headers", headers}};
    }

    void respond(const httplib::Request& req, httplib::Response& res, Answer answer, ordered_json entry,
                 const std::expected<Script, std::string>& script) {
        ScriptedAnswer scripted;
        if (script) {
            if (auto found = script->answers.find(req.path); found != script->answers.end()) scripted = found->second;
        }
        if (scripted.status) answer.status = *scripted.status;
        if (scripted.body) {
            answer.body = *scripted.body;
            answer.content_type = "text/plain; charset=utf-8";
        }
        if (scripted.token_header) answer.token_header = *scripted.token_header;

        entry["status"] = answer.status;
        if (scripted.cut_body) entry["cut_body"] = true;
        log_.write(entry);  // before the delay, so a test sees that the request arrived
        std::this_thread::sleep_for(scripted.delay);

        send(res, std::move(answer), scripted.cut_body ? Ending::cut_short : Ending::keep_alive);
    }

    static void send(httplib::Response& res, Answer answer, Ending ending) {
        res.status = answer.status;
        for (const auto& value : answer.token_header) res.set_header("X-Session-Token", value);
        if (ending == Ending::keep_alive) {
            res.set_content(answer.body, answer.content_type);
            return;
        }
        // A provider that reports failure makes the server library close the connection once
        // the bytes written so far are out; cut short, it announces more than it writes.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        const std::size_t announced = body->size() + (ending == Ending::cut_short ? 1000 : 0);
        res.set_content_provider(announced, answer.content_type,
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                                     return false;
                                 });
    }

    Engine engine_;
    RequestLog log_;
    std::string script_path_;
};

int run(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    const auto script = load_script(options->script_path);
    if (!script) {
        std::fprintf(stderr, "%s\n", script.error().c_str());
        return 2;
    }

    // Scripted start-up effects come first, before any thread exists or any signal is blocked,
    // so the child inherits a plain signal state.
    write_all(STDERR_FILENO, script->stderr_bytes);
    std::optional<pid_t> child;
    if (!script->child.empty()) {
        auto started = start_child(script->child);
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        child = *started;
    }

    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the engine
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto identity = make_self_signed_identity();
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().c_str());
        return 1;
    }
    httplib::SSLServer server(identity->cert.get(), identity->key.get());
    if (!server.is_valid()) {
        std::fprintf(stderr, "Failed to set up TLS\n");
        return 1;
    }
    // The library's default is SO_REUSEPORT alone, which cannot bind while an
    // earlier engine's connections on the port wait out TIME_WAIT, and would let
    // two engines share it. SO_REUSEADDR is what the real engine's socket has.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Scripted delays hold a worker each; keep room for the requests that overlap them.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    Service service(options->log_path, options->script_path);
    server.set_expect_100_continue_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("Origin")) return 100;
        service.refuse_origin(req, res, Service::Ending::close);
        return 403;
    });
    for (auto endpoint : {Endpoint::sign, Endpoint::sign_multi, Endpoint::session_start, Endpoint::session_sign}) {
        server.Post(std::string(endpoint_path(endpoint)),
                    [&service, endpoint](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
                        service.signing(endpoint, req, res, reader);
                    });
    }
    server.Post("/session/end",
                [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                    service.end_session(req, res, reader);
                });
    server.Get("/certificates", [&](const httplib::Request& req, httplib::Response& res) {
        service.certificates(req, res);
    });

    // Loopback only: the engine answers without authentication.
    const int port = options->port == 0 ? server.bind_to_any_port("127.0.0.1")
                                        : (server.bind_to_port("127.0.0.1", options->port) ? options->port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "Failed to listen on 127.0.0.1:%d\n", options->port);
        // As the engine does, a port held by another program ends it with 98 (EADDRINUSE).
        return options->port != 0 && port_in_use(options->port) ? 98 : 1;
    }
    service.log().write({{"event", "listening"},
                         {"port", port},
                         {"pid", getpid()},
                         {"child_pid", child ? ordered_json(*child) : ordered_json(nullptr)}});
    // The hand-over that the application waits for, as the engine makes it.
    std::printf("quillcore-key %s\n", standin::key_pin(identity->key.get()).c_str());
    std::printf("Stand-in signing engine listening on https://127.0.0.1:%d\n", port);
    std::fflush(stdout);

    std::thread([&server, stop_signals] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        // A stop that comes before the server runs would be lost and leave it listening.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server.stop();
    }).detach();
    server.listen_after_bind();

    if (child) {
        kill(*child, SIGTERM);
        waitpid(*child, nullptr, 0);
    }
    return 0;
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) { return standin::run(argc, argv); }
