// The kernel's binding-and-trust layer, its face to the layers above: both
// halves of a bind, the unbind and the slot choice (bind.cpp), and the end
// of a binding, the death verdict and its report to pm (vekdeath.cpp). Who
// holds a binding is vekbinders.h's, the pidfd watch vekpidwatch.h's, the
// socket owners vekowner.h's, the command line's limits vekoptions.h's.
#pragma once

#include "proctable.h"

// ---- binding, both halves (bind.cpp). Callers hold the lock. ----
int get_p_nr(const ipc_t *ipc);
replies_t do_bind(ipc_t *ipc);    // control channel: a slot and an endpoint
replies_t do_unbind(ipc_t *ipc);
replies_t ipc_bind(ipc_t *ipc);   // IPC channel: the process's IPC address
// Frees the slots whose control-channel bind was not followed by the IPC
// bind within BIND_COMPLETE_MS (the caller gave up on the late BIND_ACK),
// adding to out what that owes; the milliseconds until the next such
// deadline, or -1.
int reclaim_unfinished_binds(replies_t &out);

// ---- the end of a binding (vekdeath.cpp). Callers hold the lock. ----
// Releases everything a slot's binding holds, for an unbind or a death:
// its binder forgotten (the held sockets close, then the pidfd watch stops
// under watch_mutex), then the slot freed in the table with its notes.
void release_slot(kproc_t *rp, replies_t &out);
// Releases every bound slot (their answers dropped) and builds the table
// afresh: how the fuzzer and the unit fixtures start from a clean kernel.
// Takes the lock.
void release_all_slots();
// The death verdict, reached by the liveness pass, the pidfd watch or a
// binder's new program: the notice "Proccess[%d]:%s is DEAD" under module
// and func (the function that reached it), the slot released, and the
// PROC_DEAD report to pm, delivered at once when pm waits for the system
// task and no earlier report is queued, else queued for the system task.
// The datagrams owed, which the caller sends.
replies_t declare_dead(kproc_t *rp, const char *module, const char *func);
// The binders' death callback: the process of rp's binding has ended.
// Declares it dead and sends what that owes.
void binder_died(kproc_t *rp);
// The p_nr of the oldest queued report for pm, or -1. Takes the lock.
int first_report();
// pm took the report of p_nr: it leaves the queue. Takes the lock.
void report_delivered(int p_nr);
