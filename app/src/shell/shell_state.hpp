#pragma once
// The state of the one shell of the process, shared by the window, the
// scheme, the bridge, the drop handling and the shell calls. Main thread only.
#include "lib/json_record.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::shell {

// A file drag from outside the window, from its first motion to its drop or leave.
struct DropState {
    bool active = false;        // the page has heard drag-enter
    bool requested = false;     // the file list has been asked for
    bool dropping = false;
    bool leave_pending = false;
    double x = 0, y = 0;
};

struct Shell {
    ShellHooks hooks;
    AppContext context;
    GtkWidget* window = nullptr;     // null once destroyed
    WebKitWebView* view = nullptr;   // null once the window is gone: late replies are dropped
    std::string nonce;               // known only to the top frame's shell script
    std::string event_type;          // the DOM event that carries shell events
    std::string start_uri;
    int exit_code = 0;
    // Set once an update is installed: a restart starts the new version, and
    // when that fails, `roll_back_update` returns to the running one and says so.
    std::optional<std::filesystem::path> relaunch_program;
    std::function<std::string()> roll_back_update;
    std::int64_t next_listener = 1;
    DropState drop;
#ifdef SEALDESK_TEST_HOOKS
    std::string test_page;  // a page file served as /__test__.html
#endif
};

// The application's pages are served from here.
void register_app_scheme(Shell& s, WebKitWebContext* context);
// Downloads started by a page go into the user's download folder.
void connect_downloads(Shell& s, WebKitWebContext* context);
// The command bridge: messages of the "ipc" handler.
void connect_bridge(Shell& s, WebKitUserContentManager* manager);
// The command bridge: a call posted to sealdesk://localhost/__ipc__.
void answer_posted_call(Shell& s, WebKitURISchemeRequest* request);
// File drags from outside the window, turned into shell events.
void connect_file_drops(Shell& s, WebKitWebView* view);
// The file dialogs of the commands become GTK choosers over the window.
void install_file_chooser(Shell& s);
// A page's file input opens the same chooser over the window.
void connect_page_file_chooser(Shell& s, WebKitWebView* view);
// Shell calls of the pages ("plugin:..."), already checked against the grant.
void run_shell_call(Shell& s, const std::string& call, const json_io::json& args, Reply reply);
// The updater's calls ("plugin:updater|...").
void run_updater_call(Shell& s, const std::string& call, const json_io::json& args, Reply reply);
#ifdef SEALDESK_TEST_HOOKS
// Points the probe and the updater at a stand-in server named by the
// SEALDESK_TEST_UPDATE_* variables (window tests only).
void apply_test_update_settings();
#endif
// Removes what failed or killed updates left in this program's install.
void remove_update_leftovers();
// Hands a URL to the system when the opener's scope allows it.
bool open_in_system(std::string_view url);
// Sends a shell event to the page's listeners.
void emit_event(Shell& s, std::string_view name, const json_io::json& payload);

}  // namespace sealdesk::shell
