#pragma once
// The composition root's command table: the one place that knows every
// module's commands. The shell, the command host and the tests dispatch
// through it.
#include "lib/dispatch.hpp"

#include <vector>

namespace sealdesk {

// Every command a page can call (command_table.cpp).
const std::vector<Command>& command_table();

// Dispatches through command_table(); unknown names reject with
// "Command {} not found".
void dispatch(Invocation inv);

}  // namespace sealdesk
