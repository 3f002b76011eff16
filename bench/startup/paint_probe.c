/* Starts a program and times its window from outside, as a user sees it:
 * when a top-level window with the given title is first viewable, and when
 * the sign-in card's wide brand-green button first shows in it.
 * Usage: paint-probe TITLE TIMEOUT-SECONDS PROGRAM [ARGS...]
 * Prints "pid=N mapped_ms=M painted_ms=P" and leaves the program running. */
#define _DEFAULT_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int titled(Display* d, Window w, const char* title) {
    Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long n, left;
    unsigned char* data = NULL;
    int match = 0;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &n, &left, &data) == Success && data) {
        match = strcmp((char*)data, title) == 0;
        XFree(data);
    }
    return match;
}

static Window find_viewable(Display* d, const char* title) {
    Window root = DefaultRootWindow(d), parent, *children = NULL, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; i++) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && titled(d, children[i], title))
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

/* The longest run of bright brand green on any sampled row. */
static int green_run(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return 0;
    int best = 0;
    for (int y = a.height / 4; y < a.height; y += 4) {
        XImage* img = XGetImage(d, w, 0, y, (unsigned)a.width, 1, AllPlanes, ZPixmap);
        if (!img) continue;
        int run = 0;
        for (int x = 0; x < a.width; x++) {
            unsigned long p = XGetPixel(img, x, 0);
            unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (g >= 0xd0 && r < 0x70 && b < 0x40) {
                if (++run > best) best = run;
            } else {
                run = 0;
            }
        }
        XDestroyImage(img);
    }
    return best;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: paint-probe TITLE TIMEOUT-SECONDS PROGRAM [ARGS...]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "paint-probe: no display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    double limit = atof(argv[2]) * 1e3;
    double start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    Window w = 0;
    double mapped = -1, painted = -1;
    while (now_ms() - start < limit) {
        if (!w) {
            w = find_viewable(d, argv[1]);
            if (w) mapped = now_ms() - start;
        } else if (green_run(d, w) >= 320) {
            painted = now_ms() - start;
            break;
        }
        usleep(2000);
    }
    printf("pid=%d mapped_ms=%.0f painted_ms=%.0f\n", (int)pid, mapped, painted);
    return painted < 0;
}
