#pragma once
// The one engine process this process holds, and the lock that guards it.
#include "platform/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sealdesk::java_sidecar {

struct EngineOutput;

// The engine's child process, as far as we still hold it. Its error stream
// belongs to the forwarding thread. The engine watches its standard input:
// when `lifeline`, the only writing end, closes (with this process, or when
// the record is dropped), the engine ends.
struct EngineRecord {
    pid_t pid;
    platform::Fd lifeline;
    std::shared_ptr<EngineOutput> output;
    std::chrono::steady_clock::time_point started;
    std::optional<unsigned long long> oom_kills_at_start;
};

// One process-wide slot. A thread that unwinds while holding the lock leaves
// it poisoned: later holders see that the record may be half-changed.
struct Slot {
    std::mutex m;
    bool poisoned = false;
    std::optional<EngineRecord> record;
    // Ends and failed starts since the engine last ran steadily.
    size_t failures = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // An engine's end has been judged (and told to calls).
    std::condition_variable judged;
};

inline Slot& engine_process_slot() {
    static Slot s;
    return s;
}

class SlotLock {
public:
    explicit SlotLock(Slot& s) : lk_(s.m), s_(s), unwinding_(std::uncaught_exceptions()) {}
    ~SlotLock() {
        if (std::uncaught_exceptions() > unwinding_) s_.poisoned = true;
    }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;
    bool poisoned() const { return s_.poisoned; }

private:
    std::unique_lock<std::mutex> lk_;
    Slot& s_;
    int unwinding_;
};

}  // namespace sealdesk::java_sidecar
