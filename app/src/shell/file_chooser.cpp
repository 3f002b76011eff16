// The window's file choosers: the commands' save and folder dialogs and the
// pages' own file inputs. GTK's own chooser (a desktop portal where one runs),
// transient for and modal to the main window, so that it stays above the
// window and the window takes no clicks meanwhile. zenity cannot be tied to a
// window for file selection.
#include "shell/shell_state.hpp"

#include "platform/dialogs.hpp"
#include "shell/main_thread.hpp"

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

// What a chooser answers: the chosen paths, none when it was cancelled.
using Answer = std::function<void(std::vector<std::string>)>;

// The answer of one shown chooser, given once; a chooser dropped unanswered
// answers nothing chosen.
struct Pending {
    Answer answer;
    bool answered = false;

    void reply(std::vector<std::string> chosen) {
        if (answered) return;
        answered = true;
        answer(std::move(chosen));
    }
    ~Pending() { reply({}); }
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* n = names; n; n = n->next) chosen.emplace_back(static_cast<const char*>(n->data));
        g_slist_free_full(names, g_free);
    }
    static_cast<Pending*>(data)->reply(std::move(chosen));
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

// Shows the chooser modal over the window; it takes `native`, and `answer`
// hears from it once.
void show_over_window(Shell& s, GtkFileChooserNative* native, Answer answer) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect_data(native, "response", G_CALLBACK(on_response), new Pending{std::move(answer)},
                          [](gpointer d, GClosure*) { delete static_cast<Pending*>(d); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    reveal_chooser_bars_at_once(GTK_WINDOW(s.window));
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
    show_over_window(*r.shell, native, [held](std::vector<std::string> chosen) {
        held->reply(chosen.empty() ? std::string() : std::move(chosen.front()));
    });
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

// A page's <input type=file>: the same chooser as the commands' dialogs, in
// place of WebKit's own, which is neither modal nor shown with its location
// bar at once. The input's accepted types and multiple selection hold.
gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    Shell& s = *static_cast<Shell*>(data);
    if (!s.window) {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
    }
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request);
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(multiple ? "Select Files" : "Select File", GTK_WINDOW(s.window),
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
        gtk_file_chooser_set_filter(chooser, filter);
    if (const gchar* const* before = webkit_file_chooser_request_get_selected_files(request); before && before[0])
        gtk_file_chooser_select_filename(chooser, before[0]);
    // The page waits for its answer: the request is held until the chooser gives it.
    std::shared_ptr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)),
                                                   [](WebKitFileChooserRequest* r) { g_object_unref(r); });
    show_over_window(s, native, [held](std::vector<std::string> chosen) {
        if (chosen.empty()) {
            webkit_file_chooser_request_cancel(held.get());
            return;
        }
        std::vector<const gchar*> paths;
        for (const std::string& path : chosen) paths.push_back(path.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(held.get(), paths.data());
    });
    return TRUE;
}

}  // namespace

void install_file_chooser(Shell& s) {
#ifdef SEALDESK_TEST_HOOKS
    // Window tests that answer the dialogs with a stand-in program keep zenity.
    if (const char* keep = std::getenv("SEALDESK_TEST_ZENITY_DIALOGS"); keep && *keep) return;
#endif
    platform::set_file_chooser([&s](const platform::FileDialog& dialog) { return choose_in_window(s, dialog); });
}

void connect_page_file_chooser(Shell& s, WebKitWebView* view) {
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_run_file_chooser), &s);
}

}  // namespace sealdesk::shell
