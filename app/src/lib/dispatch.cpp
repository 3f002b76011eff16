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

// Runs one command and answers its call; no exception leaves a command.
void run_and_answer(const Command& c, Invocation& inv) {
    Outcome out;
    try {
        out = c.run(inv.name, inv.args);
    } catch (const std::exception& e) {
        out = std::unexpected(fmt::format("command {} failed: {}", inv.name, e.what()));
    } catch (...) {
        out = std::unexpected(fmt::format("command {} failed", inv.name));
    }
    if (out) inv.reply.resolve(std::move(*out));
    else inv.reply.reject(std::move(out.error()));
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

bool invoke_handler(Invocation& inv) {
    const Command* found = nullptr;
    for (const auto& c : command_table()) {
        if (c.name == inv.name) { found = &c; break; }
    }
    if (!found) return false;
    if (found->runs == Runs::in_place) {
        run_and_answer(*found, inv);
    } else {
        spawn_async_command([found, inv = std::make_shared<Invocation>(std::move(inv))] { run_and_answer(*found, *inv); });
    }
    return true;
}

void dispatch(Invocation inv) {
    if (!invoke_handler(inv)) inv.reply.reject(fmt::format("Command {} not found", inv.name));
}

}  // namespace sealdesk
