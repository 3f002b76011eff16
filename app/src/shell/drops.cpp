// Files dragged onto the window from outside reach the page as shell events
// (drag-enter, drag-over, drag-drop with the absolute paths, drag-leave)
// instead of WebKit's own handling, which would navigate to a dropped file.
// Drags that start inside the page stay with WebKit.
#include "shell/shell_state.hpp"

namespace sealdesk::shell {
namespace {

using json_io::json;

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool from_outside_with_files(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // started in this program
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
    }
    return false;
}

json position(const DropState& d) { return json{{"x", d.x}, {"y", d.y}}; }

json local_paths(GtkSelectionData* data) {
    json paths = json::array();
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u && *u; ++u) {
        gchar* file = g_filename_from_uri(*u, nullptr, nullptr);  // file: URIs only
        if (file) paths.push_back(std::string(file));
        g_free(file);
    }
    g_strfreev(uris);
    return paths;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (!from_outside_with_files(context)) return FALSE;
    s.drop.x = x;
    s.drop.y = y;
    s.drop.leave_pending = false;
    if (!s.drop.requested) {
        // drag-enter goes out once the file list has arrived.
        s.drop.requested = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
    } else if (s.drop.active) {
        emit_event(s, "drag-over", json{{"position", position(s.drop)}});
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean leave_later(gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (s.drop.leave_pending && !s.drop.dropping) {
        if (s.drop.active) emit_event(s, "drag-leave", nullptr);
        s.drop = DropState{};
    }
    return G_SOURCE_REMOVE;
}

void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (!s.drop.requested) return;
    // GTK also sends a leave right before a drop; only a leave that no drop
    // follows is one for the page.
    s.drop.leave_pending = true;
    g_idle_add(leave_later, &s);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto& s = *static_cast<Shell*>(data);
    if (!from_outside_with_files(context)) return FALSE;
    s.drop.requested = true;
    s.drop.dropping = true;
    s.drop.leave_pending = false;
    s.drop.x = x;
    s.drop.y = y;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer user) {
    auto& s = *static_cast<Shell*>(user);
    if (!s.drop.requested || gtk_drag_get_source_widget(context) != nullptr) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");  // not WebKit's business
    json paths = local_paths(data);
    if (s.drop.dropping) {
        emit_event(s, "drag-drop", json{{"paths", paths}, {"position", position(s.drop)}});
        gtk_drag_finish(context, TRUE, FALSE, time);
        s.drop = DropState{};
        return;
    }
    if (!s.drop.active) {
        s.drop.active = true;
        emit_event(s, "drag-enter", json{{"paths", paths}, {"position", position(s.drop)}});
    }
}

}  // namespace

void connect_file_drops(Shell& s, WebKitWebView* view) {
    GtkWidget* w = GTK_WIDGET(view);
    g_signal_connect(w, "drag-motion", G_CALLBACK(on_motion), &s);
    g_signal_connect(w, "drag-leave", G_CALLBACK(on_leave), &s);
    g_signal_connect(w, "drag-drop", G_CALLBACK(on_drop), &s);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(on_data), &s);
}

}  // namespace sealdesk::shell
