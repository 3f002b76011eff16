// What the engine says: its key line, the PIN dialogs it starts, and its output lines forwarded to the log.
#include "java_sidecar/engine_output.hpp"

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "sign/engine_client.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

namespace sealdesk::java_sidecar {
namespace {

constexpr auto kTarget = log::kSidecar;
// The engine's first standard output line: its TLS key's pin.
constexpr std::string_view kKeyLine = "quillcore-key ";
// A PIN dialog the engine started, in a session of its own: its process id.
constexpr std::string_view kDialogLine = "quillcore-dialog ";

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subsequence.
// A line that is not UTF-8 text is skipped.
bool log_engine_line(std::string_view line) {
    if (!utf8::is_valid(line)) return false;
    log::warn(kTarget, "[JAVA STDERR] {}", line);
    return true;
}

// Calls `on_line` with each line of the stream (its ending dropped, LF or
// CRLF) until the stream ends; owns `fd`.
template <class F>
void read_lines(int fd, F on_line) {
    platform::Fd stream(fd);
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(stream.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            std::string_view line(pending.data() + start, nl - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            on_line(line);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);  // a last line without its newline
}

}  // namespace

void EngineOutput::closed(bool EngineOutput::*stream) {
    {
        std::lock_guard lk(m);
        this->*stream = true;
    }
    changed.notify_all();
}

void EngineOutput::end_dialogs() {
    std::vector<platform::ProcessRef> open;
    {
        std::lock_guard lk(m);
        open.swap(dialogs);
    }
    for (const auto& d : open) {
        if (d.ended()) continue;
        d.kill_with_group();
        log::info(kTarget, "The engine's PIN dialog (PID {}) was ended with it", d.pid());
    }
}

void read_engine_stdout(int fd, pid_t pid, std::shared_ptr<EngineOutput> out) {
    bool handed_over = false;
    read_lines(fd, [&](std::string_view line) {
        if (!handed_over && line.starts_with(kKeyLine)) {
            handed_over = true;
            {
                std::lock_guard lk(out->m);
                out->handed_over = true;
            }
            sign::pin_engine_key(std::string(line.substr(kKeyLine.size())));
        } else if (line.starts_with(kDialogLine)) {
            const std::string id(line.substr(kDialogLine.size()));
            char* end = nullptr;
            const long n = std::strtol(id.c_str(), &end, 10);
            auto dialog = end && *end == '\0' && !id.empty() && n > 1 && n <= INT32_MAX
                              ? platform::child_process(static_cast<pid_t>(n), pid)
                              : std::unexpected(std::string("not a process id"));
            if (!dialog) {
                // Already answered and gone, most likely: nothing to end later.
                log::info(kTarget, "PIN dialog {} not followed: {}", debug_text(id), dialog.error());
                return;
            }
            std::lock_guard lk(out->m);
            std::erase_if(out->dialogs, [](const platform::ProcessRef& d) { return d.ended(); });
            out->dialogs.push_back(std::move(*dialog));
        } else if (utf8::is_valid(line)) {
            log::info(kTarget, "[JAVA STDOUT] {}", line);
        }
    });
    out->closed(&EngineOutput::output_closed);
}

void forward_engine_stderr(int fd, std::shared_ptr<EngineOutput> out) {
    read_lines(fd, [&](std::string_view line) {
        if (!log_engine_line(line)) return;
        std::lock_guard lk(out->m);
        out->last_error_line = line;
    });
    out->closed(&EngineOutput::error_closed);
}

}  // namespace sealdesk::java_sidecar
