#pragma once
// The folder chooser and the save dialog of the desktop, shown by the zenity
// program (looked up on PATH) as a child process with an argument vector.
// Each call returns what the program printed on standard output, raw; its
// standard error is read apart and dropped. The error is the OS's text when
// the program cannot be started or its output cannot be read.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::platform {

// Every dialog is modal and attached to this X11 window (0: none known).
// Set by the shell that owns the window, never from a page's call.
void set_dialog_parent(unsigned long x11_window);

std::expected<std::string, std::string> choose_folder(std::string_view title);
// Starts in `folder` with the suggested name; the filter of the name's type
// (PDF or ZIP) comes first.
std::expected<std::string, std::string> choose_save_path(std::string_view title, std::string_view suggested_name,
                                                         const std::string& folder);

// Runs argv[0] (searched on PATH) with stdin on /dev/null, waits for it, and
// returns its standard output.
std::expected<std::string, std::string> run_for_output(const std::vector<std::string>& argv);

}  // namespace sealdesk::platform
