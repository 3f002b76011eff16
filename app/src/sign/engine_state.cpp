// The engine as calls find it: its key, the restart and end-check slots, and stops of ours.
#include "sign/engine_state.hpp"

#include "platform/ports.hpp"
#include "sign/engine_endpoint.hpp"
#include "sign/engine_texts.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace sealdesk::sign {
namespace {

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

void set_key(EngineKey key) {
    {
        std::lock_guard lk(key_mutex);
        key_slot() = std::move(key);
    }
    key_changed.notify_all();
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

std::atomic<unsigned> engine_stops{0};

}  // namespace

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

void engine_launched() { set_key({EngineKey::Phase::launched, {}, {}}); }

void pin_engine_key(std::string pin) {
    const auto phase = pin.empty() ? EngineKey::Phase::unpinned : EngineKey::Phase::pinned;
    set_key({phase, std::move(pin), {}});
}

void engine_down(EngineDown down) { set_key({EngineKey::Phase::down, {}, std::move(down)}); }

void engine_stopping() { engine_stops.fetch_add(1); }

unsigned engine_stop_count() { return engine_stops.load(); }

void set_engine_restarter(std::function<void()> restart) {
    std::lock_guard lk(key_mutex);
    restarter_slot() = std::move(restart);
}

void set_engine_end_check(std::function<void(std::chrono::milliseconds)> settle) {
    std::lock_guard lk(key_mutex);
    end_check_slot() = std::move(settle);
}

}  // namespace sealdesk::sign
