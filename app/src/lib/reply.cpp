#include "lib/dispatch.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace sealdesk {

Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        if (sink_) answer(false, "command ended without a reply");
        sink_ = std::exchange(o.sink_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    if (sink_) answer(false, "command ended without a reply");
}

void Reply::answer(bool ok, std::string text) {
    auto sink = std::exchange(sink_, nullptr);
    if (sink) sink(ok, std::move(text));
}

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

namespace {

struct TaskCounter {
    std::mutex m;
    std::condition_variable cv;
    size_t running = 0;
};

TaskCounter& tasks() {
    static TaskCounter t;
    return t;
}

}  // namespace

void spawn_async_command(std::function<void()> task) {
    auto& t = tasks();
    {
        std::lock_guard lk(t.m);
        ++t.running;
    }
    // A thread per task: a dialog or a 600 s signing call never starves another call.
    std::thread([task = std::move(task)] {
        task();
        auto& t = tasks();
        std::lock_guard lk(t.m);
        if (--t.running == 0) t.cv.notify_all();
    }).detach();
}

void wait_for_tasks() {
    auto& t = tasks();
    std::unique_lock lk(t.m);
    t.cv.wait(lk, [&] { return t.running == 0; });
}

}  // namespace sealdesk
