/*
 * Looks a call's name up in a command table and runs the matching command so that each found call
 * is answered once, either on the caller's thread or as a detached task.
 */
#include "lib/dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>

namespace sealdesk {
namespace {

// Runs one command and answers its call; no exception leaves a command.
void run_and_answer(const Command& c, Invocation& inv) {
    Outcome out;
    try {
        out = c.run(inv.name, inv.args);
    } catch (const std::exception& e) {
        // Exceptions become rejections that carry the command name and the exception's message.
        out = std::unexpected(fmt::format("command {} failed: {}", inv.name, e.what()));
    } catch (...) {
        out = std::unexpected(fmt::format("command {} failed", inv.name));
    }
    if (out) inv.reply.resolve(std::move(*out));
    else inv.reply.reject(std::move(out.error()));
}

}  // namespace

bool invoke_handler(const std::vector<Command>& table, Invocation& inv) {
    const Command* found = nullptr;
    for (const auto& c : table) {
        if (c.name == inv.name) { found = &c; break; }
    }
    // Returns before touching `inv`, so dispatch can still reject the call through its reply.
    if (!found) return false;
    if (found->runs == Runs::in_place) {
        run_and_answer(*found, inv);
    } else {
        // The task's std::function must be copyable, so the move-only invocation is held through a
        // shared_ptr. Once `inv` is moved from, its reply has no sink and the caller must not
        // answer it.
        spawn_async_command([found, inv = std::make_shared<Invocation>(std::move(inv))] { run_and_answer(*found, *inv); });
    }
    return true;
}

void dispatch(const std::vector<Command>& table, Invocation inv) {
    if (!invoke_handler(table, inv)) inv.reply.reject(fmt::format("Command {} not found", inv.name));
}

}  // namespace sealdesk
