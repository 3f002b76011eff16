#pragma once
// The stand-in update server (update_server.py) as a test fixture: started in
// a folder of the test's own, stopped when the fixture goes.
#include "history/test_support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

class StandInServer {
public:
    // Starts the server serving `dir`; port() is 0 when it did not come up.
    explicit StandInServer(const fs::path& dir, bool self_signed = false) : dir_(dir) {
        fs::create_directories(dir);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const char* self = self_signed ? "--self-signed" : nullptr;
            execlp("python3", "python3", UPDATE_SERVER_SCRIPT, dir.c_str(), self, nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
            char buf[64];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~StandInServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The authority of the non-self-signed server; the tests trust only it.
    std::string ca_file() const { return (dir_ / "tls" / "ca.pem").string(); }
    fs::path www() const { return dir_ / "www"; }
    fs::path request_log() const { return dir_ / "requests.log"; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
