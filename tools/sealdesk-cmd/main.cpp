// Command-line host of the back end: one request per line on standard input,
//   {"id": ANY, "cmd": NAME, "args": {...}}      or  {"cmd": NAME, "bytes": "..."}
// and one answer per line on standard output, in the order answers arrive:
//   {"id": ANY, "ok": true, "value": REPLY}      or  {"id": ANY, "ok": false, "error": TEXT}
// It uses the same data folders as the application (HOME and the XDG variables).
// Options: --engine-url URL  talk to a signing engine elsewhere than the default;
//          --update-api URL --ca-file PATH  probe a stand-in update server whose
//          certificate authority is PATH (tests).
#include "root/commands.hpp"
#include "lib/json_record.hpp"
#include "connectivity/https.hpp"
#include "lib/log.hpp"
#include "sign/engine_client.hpp"

#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

using sealdesk::json_io::json;

namespace {

std::mutex out_mutex;

void emit(const json& id, bool ok, const std::string& text) {
    std::string line = "{";
    if (!id.is_null()) line += "\"id\":" + sealdesk::json_io::dump(id) + ",";
    if (ok) line += "\"ok\":true,\"value\":" + text;
    else line += "\"ok\":false,\"error\":" + sealdesk::json_io::dump(json(text));
    line += "}\n";
    std::lock_guard lk(out_mutex);
    std::cout << line << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    sealdesk::log::init_from_env();
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--engine-url" && i + 1 < argc) {
            auto settings = sealdesk::sign::engine_endpoint();
            settings.base_url = argv[++i];
            sealdesk::sign::set_engine_endpoint(std::move(settings));
        } else if (std::string_view(argv[i]) == "--update-api" && i + 1 < argc) {
            auto server = sealdesk::https::update_server();
            server.api_base = argv[++i];
            sealdesk::https::set_update_server(std::move(server));
        } else if (std::string_view(argv[i]) == "--ca-file" && i + 1 < argc) {
            auto server = sealdesk::https::update_server();
            server.ca_file = argv[++i];
            sealdesk::https::set_update_server(std::move(server));
        } else {
            std::cerr << "usage: sealdesk-cmd [--engine-url URL] [--update-api URL] [--ca-file PATH]\n";
            return 2;
        }
    }
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json req = json::parse(line, nullptr, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
            emit(nullptr, false, "bad request line: expected {\"cmd\": NAME, \"args\": {...}}");
            continue;
        }
        json id = req.value("id", json());
        sealdesk::Args args = req.value("args", json::object());
        if (req.contains("bytes")) {
            std::string b = req["bytes"].is_string() ? req["bytes"].get<std::string>() : std::string();
            args = sealdesk::BytesPayload{{b.begin(), b.end()}};
        }
        sealdesk::dispatch({req["cmd"].get<std::string>(), std::move(args),
                            sealdesk::Reply([id](bool ok, std::string text) { emit(id, ok, text); })});
    }
    sealdesk::wait_for_tasks();
    return 0;
}
