// Drags files onto a point of the screen the way a file manager would: a
// small GTK window offers them as text/uri-list, and synthetic pointer
// events (XTest) carry the drag there and drop it, or bring it back.
//   drag-files X Y [--leave] FILE...
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A helper that plays a file manager dragging files onto a screen point, for tests that need a
// real drop. main turns each FILE into a file URI and precomputes a pointer path; a timer then
// drives tick, which fakes press, motion and release through XTest one step per 60 ms. The small
// window's event box serves as the drag source: GTK asks on_data_get for the URIs, and on_drag_end
// marks the drag finished and schedules the quit. The Plan lives in main for the whole gtk_main
// run, and every callback reaches it through its user pointer.
struct Plan {
    int target_x = 0, target_y = 0;
    bool leave = false;
    std::vector<std::string> uris;
    std::vector<std::pair<int, int>> path;  // pointer positions, one per tick
    size_t step = 0;
    bool ended = false;
};

constexpr int kSourceX = 40, kSourceY = 40;

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

void move_to(int x, int y) {
    // Screen -1 means the pointer's current screen; the flush hands each event to the server now
    // rather than when the queue next fills.
    XTestFakeMotionEvent(xdisplay(), -1, x, y, 0);
    XFlush(xdisplay());
}

void button(bool down) {
    XTestFakeButtonEvent(xdisplay(), 1, down ? True : False, 0);
    XFlush(xdisplay());
}

// Appends steps points ending exactly at (x1,y1) but not repeating (x0,y0); from (40,40) to
// (60,60) in 4 steps it adds (45,45), (50,50), (55,55), (60,60).
void add_line(Plan& p, int x0, int y0, int x1, int y1, int steps) {
    for (int i = 1; i <= steps; ++i) p.path.emplace_back(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
}

gboolean tick(gpointer data) {
    auto& p = *static_cast<Plan*>(data);
    // Step 0 places the pointer and step 1 presses. Steps 2 to path.size()+1 walk the path, and
    // the step after the last releases and stops the timer. With the 22 points of a plain drop,
    // the release comes at step 24.
    if (p.step == 0) {
        move_to(kSourceX, kSourceY);
    } else if (p.step == 1) {
        button(true);
    } else if (p.step - 2 < p.path.size()) {
        auto [x, y] = p.path[p.step - 2];
        move_to(x, y);
    } else {
        button(false);
        return G_SOURCE_REMOVE;
    }
    ++p.step;
    return G_SOURCE_CONTINUE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
    auto& p = *static_cast<Plan*>(user);
    std::vector<gchar*> list;
    // The pointers point into plan.uris, which outlive the call.
    for (auto& u : p.uris) list.push_back(u.data());
    // gtk_selection_data_set_uris needs a null-terminated array.
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
}

gboolean quit_later(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer user) {
    // Any end counts, dropped or cancelled; main returns 0 once this has run.
    static_cast<Plan*>(user)->ended = true;
    g_timeout_add(300, quit_later, nullptr);
}

gboolean give_up(gpointer) {
    std::fprintf(stderr, "drag-files: the drag did not end\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

gboolean start(gpointer data) {
    g_timeout_add(60, tick, data);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag-files X Y [--leave] FILE...\n");
        return 2;
    }
    Plan plan;
    plan.target_x = std::atoi(argv[1]);
    plan.target_y = std::atoi(argv[2]);
    // Index of the first FILE, moved past the optional flag.
    int first = 3;
    if (std::string(argv[3]) == "--leave") {
        plan.leave = true;
        ++first;
    }
    for (int i = first; i < argc; ++i) {
        // Yields null for a relative path, which ends the run with status 2.
        gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
        if (!uri) {
            std::fprintf(stderr, "drag-files: not an absolute path: %s\n", argv[i]);
            return 2;
        }
        plan.uris.emplace_back(uri);
        g_free(uri);
    }

    // Start the drag inside our window, cross to the target, linger there,
    // then drop, or come back and let go over our own window.
    add_line(plan, kSourceX, kSourceY, kSourceX + 20, kSourceY + 20, 4);
    // Carries the drag to the target in 12 steps.
    add_line(plan, kSourceX + 20, kSourceY + 20, plan.target_x, plan.target_y, 12);
    // Keeps moving near the target for 6 more ticks, so the target sees motion over itself before
    // the release.
    add_line(plan, plan.target_x, plan.target_y, plan.target_x + 12, plan.target_y + 12, 6);
    // Without this leg the release falls near the target; with it, the release falls over the
    // source window, which accepts no drops.
    if (plan.leave) add_line(plan, plan.target_x + 12, plan.target_y + 12, kSourceX, kSourceY, 12);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 100);
    // The window sits at the origin with size 120×100, so kSourceX/kSourceY land inside it.
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    // GtkTargetEntry takes a non-const name; info 0 is unused because there is one type.
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Button 1 matches the button that button() fakes.
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &plan);
    g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &plan);
    gtk_widget_show_all(window);

    // The half-second wait gives the window time to be mapped before the pointer presses on it.
    g_timeout_add(500, start, &plan);
    // If no drag-end arrives within 15 s, gtk_main returns with plan.ended false and main exits
    // with 1.
    g_timeout_add(15000, give_up, nullptr);
    gtk_main();
    return plan.ended ? 0 : 1;
}
