#include "lib/dispatch.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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

// Task threads under way, and those whose task has returned but that are not
// yet joined. A thread counts as ended only once it has been joined: its
// thread-local state (the TLS library's among it) is gone by then too.
struct TaskThreads {
    std::mutex m;
    std::condition_variable cv;
    std::list<std::thread> running;
    std::vector<std::thread> ended;
};

// Never destroyed: at exit a thread may still be on its way out.
TaskThreads& tasks() {
    static auto* t = new TaskThreads;
    return *t;
}

void join_all(std::vector<std::thread>& threads) {
    for (auto& th : threads) th.join();
}

}  // namespace

void spawn_async_command(std::function<void()> task) {
    auto& t = tasks();
    std::vector<std::thread> ended;
    {
        std::lock_guard lk(t.m);
        ended.swap(t.ended);
        auto self = t.running.emplace(t.running.end());
        try {
            // A thread per task: a dialog or a 600 s signing call never starves another call.
            // It moves itself to `ended` under the lock, so only once it is stored here.
            *self = std::thread([task = std::move(task), self]() mutable {
                {
                    auto run = std::move(task);  // what the task holds goes with it
                    run();
                }
                auto& t = tasks();
                std::lock_guard lk(t.m);
                t.ended.push_back(std::move(*self));
                t.running.erase(self);
                if (t.running.empty()) t.cv.notify_all();
            });
        } catch (...) {
            t.running.erase(self);
            t.ended.insert(t.ended.end(), std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
            throw;
        }
    }
    join_all(ended);
}

void wait_for_tasks() {
    auto& t = tasks();
    std::vector<std::thread> ended;
    {
        std::unique_lock lk(t.m);
        t.cv.wait(lk, [&] { return t.running.empty(); });
        ended.swap(t.ended);
    }
    join_all(ended);
}

}  // namespace sealdesk
