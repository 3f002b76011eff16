// The window's file dialogs: GTK's own chooser (a desktop portal where one
// runs), transient for and modal to the main window, so that it stays above
// the window and the window takes no clicks meanwhile. zenity cannot be tied
// to a window for file selection.
#include "shell/shell_state.hpp"

#include "platform/dialogs.hpp"
#include "shell/main_thread.hpp"

#include <cstdlib>
#include <future>
#include <memory>

namespace sealdesk::shell {
namespace {

// One dialog asked for by a command on a worker thread. Whatever drops it
// unanswered (the window gone, the loop ended) answers a cancel.
struct Request {
    Shell* shell;
    platform::FileDialog dialog;
    std::promise<platform::FileResult> answer;
    bool answered = false;

    void reply(platform::FileResult result) {
        if (answered) return;
        answered = true;
        answer.set_value(std::move(result));
    }
    ~Request() { reply(std::string()); }
};

using Held = std::shared_ptr<Request>;

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    Request& r = **static_cast<Held*>(data);
    std::string chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            chosen = path;
            g_free(path);
        }
    }
    r.reply(std::move(chosen));
    // Not here: the answer comes from inside the dialog's own event handling,
    // and a dialog destroyed there leaves GTK delivering the rest of that
    // event to widgets that are gone. The dialog is already hidden.
    g_idle_add(
        [](gpointer n) {
            g_object_unref(n);
            return G_SOURCE_REMOVE;
        },
        native);
}

// GTK's chooser slides its location bar in: until the slide's first frame the
// bar is not on the screen, yet Ctrl+L has already given its entry the focus,
// and the keys that follow (the release of Ctrl+L itself, the first letters of
// a path) are sent to an entry that is not there, each with a Gtk-CRITICAL.
// Shown at once, the bar is on the screen before any key reaches it.
void reveal_at_once(GtkWidget* widget, gpointer) {
    if (GTK_IS_REVEALER(widget)) gtk_revealer_set_transition_duration(GTK_REVEALER(widget), 0);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), reveal_at_once, nullptr);
}

// The chooser that GTK shows for the native dialog when no desktop portal
// runs: the file chooser window transient for ours. Nothing with a portal.
void reveal_chooser_bars_at_once(GtkWindow* parent) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_window_get_transient_for(GTK_WINDOW(w->data)) == parent)
            reveal_at_once(GTK_WIDGET(w->data), nullptr);
    }
    g_list_free(windows);
}

gboolean open_dialog(gpointer data) {
    Held& held = *static_cast<Held*>(data);
    Request& r = *held;
    if (!r.shell->window) return G_SOURCE_REMOVE;  // cancelled as it is dropped

    const bool save = r.dialog.kind == platform::FileDialog::Kind::save;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        r.dialog.title.c_str(), GTK_WINDOW(r.shell->window),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, save ? "_Save" : "_Select",
        "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // Never GTK's "Recent", where a typed path is not chosen.
    if (!r.dialog.folder.empty()) gtk_file_chooser_set_current_folder(chooser, r.dialog.folder.c_str());
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, r.dialog.suggested_name.c_str());
    }
    for (size_t i = 0; i < r.dialog.filters.size(); ++i) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, r.dialog.filters[i].name.c_str());
        gtk_file_filter_add_pattern(filter, r.dialog.filters[i].pattern.c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        if (i == 0) gtk_file_chooser_set_filter(chooser, filter);
    }
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), new Held(held),
                          [](gpointer d, GClosure*) { delete static_cast<Held*>(d); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    reveal_chooser_bars_at_once(GTK_WINDOW(r.shell->window));
    return G_SOURCE_REMOVE;
}

// Called by a command's worker thread: the dialog lives on the window's
// thread, and the worker waits for its answer.
platform::FileResult choose_in_window(Shell& s, const platform::FileDialog& dialog) {
    if (g_main_context_is_owner(g_main_context_default()))
        return std::unexpected(std::string("a file dialog was asked for on the window's thread"));
    auto request = std::make_shared<Request>();
    request->shell = &s;
    request->dialog = dialog;
    std::future<platform::FileResult> answer = request->answer.get_future();
    post_to_main(open_dialog, new Held(std::move(request)), [](gpointer d) { delete static_cast<Held*>(d); });
    return answer.get();
}

}  // namespace

void install_file_chooser(Shell& s) {
#ifdef SEALDESK_TEST_HOOKS
    // Window tests that answer the dialogs with a stand-in program keep zenity.
    if (const char* keep = std::getenv("SEALDESK_TEST_ZENITY_DIALOGS"); keep && *keep) return;
#endif
    platform::set_file_chooser([&s](const platform::FileDialog& dialog) { return choose_in_window(s, dialog); });
}

}  // namespace sealdesk::shell
