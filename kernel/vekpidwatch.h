// Watching bound processes end. Each binding whose process the kernel could
// verify gets a pidfd; one thread polls them all and reports a process's end
// the moment it happens, so its slot is freed at once rather than after the
// liveness passes, and nobody can take over the sockets it leaves behind
// while its slot is still bound.
//
// Entries are kept per slot with a token (the binding's serial number): a
// report names the slot and the token it was watched under, so that a
// report that crosses a new binding of the same slot is recognised as stale.
#pragma once

#include <sys/types.h>

// Called on the watch thread, with no lock of the watch held, when the
// process watched for slot index `slot` under `token` has ended.
using pid_exit_fn = void (*)(int slot, int token);

// Starts the watch thread (once; later calls return the first result).
// 0, or an error number.
int pidwatch_start(pid_exit_fn on_exit);

// A pidfd for pid (close-on-exec), or a negative error number (-ESRCH: no
// such process).
int pidfd_for(pid_t pid);

// True while the process behind the pidfd runs.
bool pidfd_running(int pidfd);

// A descriptor of this process for descriptor fd of the process that
// slot's pidfd watches (close-on-exec), or a negative error number.
int pidwatch_copy_fd(int slot, int fd);
// The same for the process behind pidfd.
int pidfd_copy_fd(int pidfd, int fd);

// Watches pidfd for slot index `slot` (0 .. NR_SLOTS-1) under token; takes
// the descriptor over. A slot watched before is forgotten first.
void pidwatch_add(int slot, int pidfd, int token);

// Looks, in one poll system call, whether the process of any of the n slot
// indices has ended, and reports each that has (as the watch thread would,
// on the calling thread; only one of the two reports it). For the IPC
// server before it serves a batch: a request from a slot whose process has
// just died must not be served while the watch thread has not run yet.
void pidwatch_poll_ended(const int *slot_ids, int n);

// Stops watching slot (unbind, or a death found otherwise); no report follows.
void pidwatch_remove(int slot);
