// The status socket's hooks: what the table itself does not keep (when a
// process was last heard, whether its receive is a sendrec's reply half),
// noted by the handlers, and the thread that answers `vekps` and `vekweb`.
#pragma once

#include <string>

#include "kernel.h"

// rp was heard from (or bound) now. Caller holds the lock.
void status_heard(const kproc_t *rp);
// rp's current request, accepted just now, is a sendrec: its coming
// RECEIVING is the wait for the reply. Caller holds the lock.
void status_sendrec(const kproc_t *rp);
// The snapshot one client gets (see include/vek/vekstatus.h). Takes the lock.
std::string status_snapshot();
// Listens on the abstract status socket: 0, or the failure's negative error
// number after an error line (-EADDRINUSE: another process holds the name;
// start-up then stops, and says who holds it, as for the ports).
int open_status_socket();
// Serves the socket that open_status_socket opened, on a thread of its own.
void start_status_thread();
