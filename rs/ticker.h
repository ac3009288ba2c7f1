// rs's alarm clock. rs waits in mnx_receive like any MINIX server; what
// else it waits for (a child's end, TERM, a restart or ping falling due)
// reaches it as a notification from the ticker, a thread bound as a MINIX
// process of its own, as the clock task notifies the system task.
#pragma once

namespace rs {

// Blocks SIGCHLD, SIGTERM, SIGINT and SIGHUP in the calling thread (call it
// before any other thread starts) and starts the ticker. Its endpoint in
// *endpoint; 0 or the failing step's result.
int start_ticker(int *endpoint);
// Wakes rs in ms milliseconds (-1: only on a signal), replacing the last wake.
void ticker_wake_in(long ms);
// True once TERM, INT or HUP has arrived.
bool ticker_term_asked();

}  // namespace rs
