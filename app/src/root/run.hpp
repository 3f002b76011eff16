#pragma once
// The back end's entry: start-up, and the two handlers it gives the shell.
#include "shell/shell.hpp"

namespace sealdesk {

// Configures the log, prepares the database, builds the application context
// and runs the shell until the application ends. Never returns.
[[noreturn]] void run();

// Starts the signing engine once the window exists; only logs the outcome.
void setup_hook(shell::AppHandle& app);

// Stops the signing engine when the main window is asked to close and again
// when it is destroyed; never holds the window open.
void handle_window_event(const shell::Window& window, const shell::WindowEvent& event);

}  // namespace sealdesk
