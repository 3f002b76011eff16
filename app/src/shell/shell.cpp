// The main window: a GTK window holding one web view that shows the embedded
// pages from sealdesk://localhost/, with persistent storage in a fixed folder.
#include "shell/shell_state.hpp"

#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

#include <sys/random.h>

#include <gdk/gdkx.h>
#include <glib-unix.h>

#include <csignal>

#ifdef SEALDESK_TEST_HOOKS
#include <cstdio>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace sealdesk::shell {

std::expected<fs::path, std::string> AppHandle::resource_dir() const {
    if (auto d = platform::executable_dir()) return *d;
    return std::unexpected(std::string("the path of the running executable cannot be read"));
}

std::string WindowEvent::debug() const {
    switch (kind) {
        case Kind::close_requested: return "CloseRequested { api: CloseRequestApi }";
        case Kind::destroyed: return "Destroyed";
    }
    return "Unknown";
}

Builder& Builder::plugin(OpenerPlugin) {
    hooks_.opener = true;
    return *this;
}

Builder& Builder::plugin(ProcessPlugin p) {
    hooks_.process = true;
    hooks_.before_exit = std::move(p.before_exit);
    hooks_.after_failed_restart = std::move(p.after_failed_restart);
    return *this;
}

Builder& Builder::plugin(UpdaterPlugin p) {
    hooks_.updater = true;
    hooks_.before_install = std::move(p.before_install);
    hooks_.after_failed_install = std::move(p.after_failed_install);
    return *this;
}

Builder& Builder::setup(std::function<void(AppHandle&)> hook) {
    hooks_.setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) {
    hooks_.window_event = std::move(handler);
    return *this;
}

Builder& Builder::invoke_handler(std::function<void(Invocation)> handler) {
    hooks_.invoke = std::move(handler);
    return *this;
}

namespace {

std::expected<std::string, std::string> random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
        return std::unexpected(std::string("no random bytes from the system"));
    std::string hex;
    for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
    return hex;
}

// Where the web view keeps local storage and the rest of its profile. It must
// stay the same from one version to the next.
fs::path web_storage_dir(const AppContext& c) {
    fs::path base = platform::user_data_dir().value_or(fs::path("."));
    return base / c.identifier / "webview";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void add_shell_scripts(Shell& s, WebKitUserContentManager* manager) {
    // Only the application's own pages, and only their top frame, get the
    // shell global object.
    static const char* const allow[] = {"sealdesk://localhost/*", nullptr};
    for (std::string_view source : s.context.scripts) {
        std::string text(source);
        replace_all(text, "@IPC_NONCE@", s.nonce);
        replace_all(text, "@EVENT_TYPE@", s.event_type);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
#ifdef SEALDESK_TEST_HOOKS
    // Window tests watch the real pages through a script of their own that
    // reports on the console, while real input events drive the window.
    if (const char* probe = std::getenv("SEALDESK_TEST_SCRIPT"); probe && *probe) {
        gchar* text = nullptr;
        if (g_file_get_contents(probe, &text, nullptr, nullptr)) {
            WebKitUserScript* script =
                webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
            webkit_user_content_manager_add_script(manager, script);
            webkit_user_script_unref(script);
            g_free(text);
        }
    }
#endif
}

// The web view goes nowhere but the application's own pages. Links to the
// web, mail and phone that the user follows open in the system's handler.
bool view_on_app_page(WebKitWebView* view) {
    const char* current = webkit_web_view_get_uri(view);
    return current && is_app_page(current);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What a frame inside a page receives and cannot show is dropped,
        // never saved: downloads come from the top page alone.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) ||
            webkit_response_policy_decision_is_mime_type_supported(response))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(uri)) return FALSE;
    // A file that one of our pages hands out as a data: link goes to the
    // download folder; the page stays. Only a followed link counts: a frame
    // whose source is such an address (loaded without anyone clicking) does
    // not write a file.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && saved_as_download(uri) && view_on_app_page(view) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action)) open_in_system(uri);
    return TRUE;
}

// Page zoom stays at 100%, whatever asked for a change.
void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
    if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// WebKit updates the tooltip only when the pointer moves, so a click that
// puts something new under a resting pointer (the lock screen over its own
// button) would leave the old tooltip drawn on top. After each click the view
// hears a motion at the same place, queued behind the click, and looks again.
struct PendingMotion {
    GtkWidget* view;
    GdkEvent* motion;
};

gboolean send_pending_motion(gpointer data) {
    auto* pending = static_cast<PendingMotion*>(data);
    gtk_widget_event(pending->view, pending->motion);
    return G_SOURCE_REMOVE;
}

void free_pending_motion(gpointer data) {
    auto* pending = static_cast<PendingMotion*>(data);
    gdk_event_free(pending->motion);
    g_object_unref(pending->view);
    delete pending;
}

gboolean on_button_release(GtkWidget* view, GdkEventButton* event, gpointer) {
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(event->window));
    motion->motion.send_event = TRUE;
    motion->motion.time = event->time;
    motion->motion.x = event->x;
    motion->motion.y = event->y;
    motion->motion.x_root = event->x_root;
    motion->motion.y_root = event->y_root;
    motion->motion.state = event->state & ~(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK);
    gdk_event_set_device(motion, gdk_event_get_device(reinterpret_cast<GdkEvent*>(event)));
    // After the view has passed the release on.
    g_idle_add_full(G_PRIORITY_DEFAULT, send_pending_motion,
                    new PendingMotion{GTK_WIDGET(g_object_ref(view)), motion}, free_pending_motion);
    return FALSE;
}

// The window and the view are painted in the start page's background from the
// first frame, so no white window shows while the first page loads.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba;
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = fmt::format("window {{ background-color: {}; }}", colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The default window icon: one artwork in every size given.
void set_window_icons(GtkWindow* window, const std::vector<std::string_view>& images) {
    GList* icons = nullptr;
    for (std::string_view png : images) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        if (!loader) break;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
                icons = g_list_append(icons, g_object_ref(icon));
        }
        g_object_unref(loader);
    }
    if (icons) gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.hooks.window_event) {
        s.hooks.window_event(Window{s.context.window.label}, WindowEvent{WindowEvent::Kind::close_requested});
    }
    return FALSE;  // never holds the window open
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    s.view = nullptr;
    s.window = nullptr;
    if (s.hooks.window_event) {
        s.hooks.window_event(Window{s.context.window.label}, WindowEvent{WindowEvent::Kind::destroyed});
    }
    gtk_main_quit();  // the only window is gone
}

#ifdef SEALDESK_TEST_HOOKS
// Every page the view finishes loading, for the window tests to follow.
void on_test_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) std::fprintf(stderr, "TEST LOADED %s\n", webkit_web_view_get_uri(view));
}

// SIGUSR2 presses the web view's Back, as a user would with a back button.
// Not SIGUSR1: the JavaScript engine suspends threads with it for its
// collector, and a handler of ours there stalls the window for good.
gboolean on_test_back(gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.view) webkit_web_view_go_back(s.view);
    return G_SOURCE_CONTINUE;
}
#endif

// The end of a session (SIGTERM at log-out, SIGHUP) or Ctrl+C closes the
// window as its close button does: the engine is stopped and the exit is clean.
gboolean on_end_signal(gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.window) gtk_window_close(GTK_WINDOW(s.window));
    return G_SOURCE_CONTINUE;
}

gboolean run_setup(gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    AppHandle app;
    GdkWindow* shown = s.window ? gtk_widget_get_window(s.window) : nullptr;
    if (shown && GDK_IS_X11_WINDOW(shown)) app.x11_window = gdk_x11_window_get_xid(shown);
    if (s.hooks.setup) s.hooks.setup(app);
    if (s.hooks.updater) std::thread(remove_update_leftovers).detach();
    return G_SOURCE_REMOVE;
}

std::expected<void, std::string> build_window(Shell& s) {
    const WindowConfig& w = s.context.window;

    fs::path storage = web_storage_dir(s.context);
    WebKitWebsiteDataManager* data = nullptr;
    if (g_mkdir_with_parents(storage.c_str(), 0700) == 0) {
        std::string data_dir = storage.string();
        std::string cache_dir = (storage / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                               cache_dir.c_str(), nullptr);
    } else {
        // The window opens all the same; what the pages store lasts for this run only.
        const int err = errno;
        log::warn(log::kLib, "Web view storage unavailable at {}: {}; storage is kept for this run only",
                  storage.string(), platform::os_error_text(err));
        data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Pages are served from memory and every page checks the session when it
    // loads: none is kept for Back and Forward, which would show a page again
    // without its checks running.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_app_scheme(s, web);
    connect_downloads(s, web);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_shell_scripts(s, content);
    connect_bridge(s, content);

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web);
    s.view = view;

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Our pages are forms and document previews, painted well without the GPU.
    // Where GL is software (no GPU, a remote or virtual desktop) compositing
    // froze a page for seconds the first time a canvas was drawn, and it
    // doubled the web process's memory on a long document.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef SEALDESK_INSPECTOR
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
#ifdef SEALDESK_TEST_HOOKS
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_test_load), &s);
#endif

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &s);
    if (!w.zoom_hotkeys) g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), &s);
    if (w.file_drops) connect_file_drops(s, view);
    connect_page_file_chooser(s, view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s.window = window;
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), w.label.c_str());
    set_window_icons(GTK_WINDOW(window), s.context.window_icons);
    paint_background(window, view, w.background);
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry limits{};
    limits.min_width = w.min_width;
    limits.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);

    webkit_web_view_load_uri(view, s.start_uri.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    install_file_chooser(s);
    return {};
}

}  // namespace

std::expected<int, std::string> Builder::run(AppContext context) && {
    // The program's class name on the desktop is the application's identifier.
    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(fmt::format("cannot open the display {}", display ? display : "(DISPLAY is not set)"));
    }

    static Shell shell;
    shell.hooks = std::move(hooks_);
    shell.context = std::move(context);
    auto nonce = random_hex(16);
    if (!nonce) return std::unexpected(nonce.error());
    shell.nonce = *nonce;
    shell.event_type = "__shell_event_" + *nonce;
    shell.start_uri = "sealdesk://localhost/" + shell.context.window.start_page;
#ifdef SEALDESK_TEST_HOOKS
    if (const char* page = std::getenv("SEALDESK_TEST_PAGE"); page && *page) {
        shell.test_page = page;
        shell.start_uri = "sealdesk://localhost/__test__.html";
    }
    apply_test_update_settings();
#endif

    if (auto built = build_window(shell); !built) return std::unexpected(built.error());
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, &shell);
#ifdef SEALDESK_TEST_HOOKS
    g_unix_signal_add(SIGUSR2, on_test_back, &shell);
#endif
    // Once the loop runs, with the window in place.
    g_idle_add_full(G_PRIORITY_HIGH, run_setup, &shell, nullptr);
    gtk_main();
    return shell.exit_code;
}

}  // namespace sealdesk::shell
