// The status socket: the thread that answers `vekps` and `vekweb` with a
// snapshot of the slots (when each was last heard is the slot's own note).
#pragma once

#include <string>

// The snapshot one client gets (see include/vek/vekstatus.h). Takes the lock.
std::string status_snapshot();
// Listens on the abstract status socket: 0, or the failure's negative error
// number after an error line (-EADDRINUSE: another process holds the name;
// start-up then stops, and says who holds it, as for the ports).
int open_status_socket();
// Serves the socket that open_status_socket opened, on a thread of its own.
void start_status_thread();
