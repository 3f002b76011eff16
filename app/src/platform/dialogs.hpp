#pragma once
// The folder chooser and the save dialog. The window's shell installs its own
// chooser, which belongs to the window; without one (no window), the zenity
// program (looked up on PATH) shows them as a child process started with an
// argument vector. zenity cannot be tied to a window for file selection.
// Each call returns the chosen path, raw (zenity ends it with a line feed),
// or the empty text for a cancel. The error is why the dialog could not be
// shown (for zenity the OS's text).
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::platform {

struct FileFilter {
    std::string name;     // "PDF files (*.pdf)"
    std::string pattern;  // "*.pdf"
};

struct FileDialog {
    enum class Kind { folder, save };
    Kind kind = Kind::folder;
    std::string title;
    std::string folder;               // where it opens; empty: the chooser decides
    std::string suggested_name;       // save: the file name offered
    std::vector<FileFilter> filters;  // save: the first one is selected
};

using FileResult = std::expected<std::string, std::string>;
using FileChooser = std::function<FileResult(const FileDialog&)>;

// Set by the shell that owns the window, never from a page's call; an empty
// chooser goes back to zenity.
void set_file_chooser(FileChooser chooser);

// Opens in `folder` when it is given.
FileResult choose_folder(std::string_view title, const std::string& folder);
// Opens in `folder` with the suggested name; the filter of the name's type
// (PDF or ZIP) comes first.
FileResult choose_save_path(std::string_view title, std::string_view suggested_name, const std::string& folder);

// The dialog shown by zenity, as used when no chooser is installed.
FileResult run_zenity(const FileDialog& dialog);

// Runs argv[0] (searched on PATH) with stdin on /dev/null, waits for it, and
// returns its standard output.
std::expected<std::string, std::string> run_for_output(const std::vector<std::string>& argv);

}  // namespace sealdesk::platform
