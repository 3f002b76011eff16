#pragma once
// The engine's life after its launch: its end watched and judged, and the pauses before it starts again.
#include "java_sidecar/engine_output.hpp"
#include "java_sidecar/engine_slot.hpp"

#include <sys/types.h>

#include <chrono>
#include <memory>

namespace sealdesk::java_sidecar {

// Counts one more end or failed start; the pause before the next call may start the engine again.
std::chrono::milliseconds next_pause(Slot& slot, bool ran_steadily);

// Waits for the engine to end, without reaping it (the stop may own it), and
// judges the end once its output is in.
void watch_engine(pid_t pid, std::shared_ptr<EngineOutput> out);

// A call's connection to the engine broke: when the engine has ended (within
// `grace`), waits until its end is judged, so that the call can say why.
void settle_engine_end(std::chrono::milliseconds grace);

}  // namespace sealdesk::java_sidecar
