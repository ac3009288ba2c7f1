// Who holds each binding. At its control BIND a process must show that the
// sending socket is its own: the socket's owner (found through the
// socket-diagnostics interface) must be one of the user ids of the pid that
// the BIND names in spid, and where the kernel can read that pid's
// descriptors, the pid must hold the socket. The kernel then watches the
// process through a pidfd and frees its slot the moment it ends. The IPC
// BIND that completes the binding must come from a socket of the same user
// and, where visible, the same process.
//
// All functions but binders_init run with kernel_mutex held.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include "proctable.h"

// What the binders do when the process of a binding has ended: called with
// kernel_mutex held and the slot still bound under that binding. The
// binders keep slots' owners, not their policy: the kernel hands them its
// death verdict here (binder_died), so that nothing below calls up.
using binder_death_fn = void (*)(kproc_t *rp);

// Probes the socket-diagnostics interface with the kernel's own control
// socket and starts the pidfd watch, whose reports of ended processes go
// to on_death. Without the interface the ownership checks are off (an
// error line says so) and the kernel works as before.
void binders_init(const ipc_t *ctrl, binder_death_fn on_death);

// Checks the control BIND in ctrl (its source address and spid). 0 with *b
// filled and *pidfd open (or -1 where the process cannot be watched: the
// kernel's own tasks), EBADSRCDST when the socket is not the pid's, or
// ETABLEFULL when its user is past its bind rate.
// Takes the verdict precheck_ctrl_binder reached on this very request, or
// checks now.
int check_ctrl_binder(const ipc_t *ctrl, binder_t *b, int *pidfd);

// The same check, made by the control loop before it takes kernel_mutex:
// it reads the diagnostics socket and /proc, which must not hold up the IPC
// channel. Control thread only; no lock needed. The user that owns the
// BIND's socket, or LOG_UNKNOWN_USER (-2) when none was found.
long precheck_ctrl_binder(const ipc_t *ctrl);

// Records the binder of the slot just bound and watches its process (when
// pidfd >= 0) under the binding's serial number: a system slot's endpoint
// is the same for every binding, so it cannot tell one from the next.
void record_binder(const kproc_t *rp, const binder_t &b, int pidfd);

// Forgets the binder of a slot being freed and stops watching it.
void forget_binder(const kproc_t *rp);

// True when the IPC BIND from `from` (received on the kernel's channel
// address `local`) may complete rp's binding: a socket of the binding's
// user, held by the binding's process where that is visible. named_fd is the
// descriptor number the BIND names for its socket (its srcdst).
bool check_ipc_binder(const kproc_t *rp, const sockaddr_in &from, const sockaddr_in &local,
                      int named_fd);

// The bound slot whose control address is `from`, or null: one control
// socket holds one slot.
kproc_t *slot_of_ctrl_addr(const sockaddr_in &from);

// True when the process of rp's binding is known to have closed its control
// socket while it lives on (a raw execve closes the runtime's sockets): one
// link read of the descriptor it named. False when that cannot be told.
// Caller holds kernel_mutex.
bool binder_lost_socket(const kproc_t *rp);

// The Linux user of rp's binding ((uid_t)-1 where owners cannot be seen).
uid_t binder_uid(const kproc_t *rp);

// True when uid may bind the system names (slots -4 to 7): the kernel's own
// user and those named with --system-user; anyone when owners cannot be
// seen.
bool may_bind_system_names(uid_t uid);

// Counts a control BIND of uid, accepted or not (the ownership check
// counts it as soon as the socket's user is known, before it reads /proc);
// true when uid has already made as many in the current second as
// --max-binds-per-second allows (the BIND is then refused -2). Never true
// when owners cannot be seen.
bool user_over_bind_rate(uid_t uid);

// True when uid holds as many user slots as --max-slots-per-user allows,
// counting the slots it freed that still rest within the floor between
// generations. Never true for the kernel's own user, whose kernel it is.
bool user_at_slot_limit(uid_t uid);

// The pidfd watch's report: the process of the binding with serial number
// `token` in slot index `slot` has ended. Takes kernel_mutex and, when the
// binding is still the slot's, calls the death callback.
void binder_ended(int slot, int token);
