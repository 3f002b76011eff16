/*
 * Shows the folder chooser and the save dialog, sending each request to a chooser installed by the
 * window's shell or, when none is installed, to zenity run as a child process. set_file_chooser
 * and show share one function object guarded by a mutex; show copies it under the lock and calls
 * the copy after the lock is released, so an open dialog never holds the lock. run_zenity turns a
 * FileDialog into an argument vector, and run_for_output starts the program, drains its standard
 * output and error together, reaps it and returns the standard output.
 */
#include "platform/dialogs.hpp"

#include "platform/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace sealdesk::platform {
namespace {

constexpr const char* kDialogProgram = "zenity";

std::mutex chooser_lock;
FileChooser installed_chooser;

// A folder given with a name, ending in "/", is where zenity opens.
std::string in_folder(const std::string& folder, std::string_view name) {
    // A non-empty folder without a trailing slash gets one: "/tmp" with "a.pdf" gives
    // "/tmp/a.pdf", and with an empty name gives "/tmp/". An empty folder leaves just the name.
    std::string path = folder.empty() || folder.ends_with('/') ? folder : folder + "/";
    path += name;
    return path;
}

FileResult show(const FileDialog& dialog) {
    FileChooser chooser;
    {
        std::lock_guard lock(chooser_lock);
        chooser = installed_chooser;
    }
    // An empty chooser, the state after set_file_chooser({}) or before any call, falls back to
    // zenity.
    return chooser ? chooser(dialog) : run_zenity(dialog);
}

// Compares the tail case-insensitively, so `ext` must be given in lower case: "Batch.ZIP" matches
// ".zip". A name that is only the extension, such as ".zip", does not match.
bool has_extension(std::string_view name, std::string_view ext) {
    if (name.size() <= ext.size()) return false;
    const std::string_view tail = name.substr(name.size() - ext.size());
    for (size_t i = 0; i < ext.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i]) return false;
    return true;
}

}  // namespace

void set_file_chooser(FileChooser chooser) {
    std::lock_guard lock(chooser_lock);
    installed_chooser = std::move(chooser);
}

FileResult run_zenity(const FileDialog& dialog) {
    std::vector<std::string> argv{kDialogProgram, "--file-selection"};
    if (dialog.kind == FileDialog::Kind::folder) {
        argv.emplace_back("--directory");
        argv.push_back(fmt::format("--title={}", dialog.title));
        // With no folder, no --filename is passed and zenity picks where to open; otherwise the
        // trailing slash from in_folder opens it inside the folder.
        if (!dialog.folder.empty()) argv.push_back("--filename=" + in_folder(dialog.folder, ""));
    } else {
        argv.emplace_back("--save");
        argv.emplace_back("--confirm-overwrite");
        argv.push_back(fmt::format("--title={}", dialog.title));
        // Always passed; with an empty folder it is just the suggested name.
        argv.push_back("--filename=" + in_folder(dialog.folder, dialog.suggested_name));
    }
    for (const auto& f : dialog.filters) argv.push_back(fmt::format("--file-filter={} | {}", f.name, f.pattern));
    argv.emplace_back("--modal");
    return run_for_output(argv);
}

std::expected<std::string, std::string> run_for_output(const std::vector<std::string>& argv) {
    // Arguments reach exec as C strings, where an embedded NUL would silently cut them short, so
    // such a vector is refused before anything is started.
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos) return std::unexpected(std::string("argument contains a NUL character"));
    if (argv.empty()) return std::unexpected(os_error_text(EINVAL));

    SpawnOptions opts;
    opts.program = argv[0];
    opts.args.assign(argv.begin() + 1, argv.end());
    opts.stdin_mode = Stream::null;
    opts.stdout_mode = Stream::pipe;
    opts.stderr_mode = Stream::pipe;
    auto child = spawn(opts);
    if (!child) return std::unexpected(child.error());

    // Both pipes are drained together: a chatty standard error must not block
    // the child while we wait on its standard output.
    std::string out;
    std::string read_error;
    std::array<char, 4096> buf{};
    Fd* pipes[2] = {&child->stdout_pipe, &child->stderr_pipe};
    // Runs until both pipes have been replaced by an empty Fd after end of file or a read error.
    while (*pipes[0] || *pipes[1]) {
        pollfd p[2] = {{pipes[0]->get(), POLLIN, 0}, {pipes[1]->get(), POLLIN, 0}};
        // An interrupted poll is retried; any other failure stops reading and becomes the result's
        // error.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            read_error = os_error_text(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so that the read returns 0 or fails and the pipe
            // gets closed.
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            // Only a failure on standard output is an error; standard error is read just to keep
            // it flowing, and its bytes are dropped.
            if (n < 0 && i == 0) read_error = os_error_text(errno);
            if (n <= 0) *pipes[i] = Fd();
            else if (i == 0) out.append(buf.data(), static_cast<size_t>(n));
        }
    }
    // Our ends closed first, so a child still writing gets EPIPE instead of blocking.
    child->stdout_pipe = Fd();
    child->stderr_pipe = Fd();
    // The child is reaped even after a read error; a cancelled dialog then yields its empty
    // output, which callers treat as a cancel.
    wait_for(child->pid);  // the exit status says nothing the output does not
    // A read error wins over whatever output was collected.
    if (!read_error.empty()) return std::unexpected(read_error);
    return out;
}

FileResult choose_folder(std::string_view title, const std::string& folder) {
    return show(FileDialog{FileDialog::Kind::folder, std::string(title), folder, {}, {}});
}

FileResult choose_save_path(std::string_view title, std::string_view suggested_name, const std::string& folder) {
    const FileFilter pdf{"PDF files (*.pdf)", "*.pdf"};
    const FileFilter zip{"ZIP files (*.zip)", "*.zip"};
    // A suggested "batch.zip" puts the ZIP filter first and so selected; any other name puts PDF
    // first. "All files" is always last.
    const bool zip_first = has_extension(suggested_name, ".zip");
    return show(FileDialog{FileDialog::Kind::save, std::string(title), folder, std::string(suggested_name),
                           {zip_first ? zip : pdf, zip_first ? pdf : zip, {"All files (*.*)", "*"}}});
}

}  // namespace sealdesk::platform
