#pragma once
// Handing work from any thread to the window's thread, where GTK and WebKit live.
#include <glib.h>

namespace sealdesk::shell {

// Queues `run` on the default main context; `done` follows it there, once.
// Always queued, never run in the calling thread: g_main_context_invoke runs
// the work at once in any thread that can acquire the context, which a worker
// can whenever the window's thread is between two loop iterations, and WebKit
// aborts when it is touched outside its own thread.
void post_to_main(GSourceFunc run, gpointer data, GDestroyNotify done);

}  // namespace sealdesk::shell
