/*
 * Queues work from any thread onto the window's main loop.
 */
#include "shell/main_thread.hpp"

namespace sealdesk::shell {

void post_to_main(GSourceFunc run, gpointer data, GDestroyNotify done) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, data, done);
}

}  // namespace sealdesk::shell
