// The kernel's rendezvous layer: the request checks every IPC handler runs
// (vekchecks.cpp) and the primitives themselves, send, receive, sendrec and
// notify (vekproc.cpp). Pure handlers over the table: each returns the
// datagrams its request owes and sends nothing.
#pragma once

#include "proctable.h"

// ---- request checks (vekchecks.cpp) ----
// Each returns 0 when the check passes, otherwise the code the request is
// refused with (after writing the check's error line); none sends anything.
int check_registered(const kproc_t *rp, const ipc_t *ipc);
int check_sequence(kproc_t *rp, const ipc_t *ipc);
int check_sameproc(const kproc_t *rp, const ipc_t *ipc);
int check_notready(const kproc_t *rp, const ipc_t *ipc);

// ---- rendezvous (vekproc.cpp). Callers hold the lock. ----
replies_t vek_mini_send(ipc_t *ipc);
replies_t vek_mini_sendnb(ipc_t *ipc);
replies_t vek_mini_receive(ipc_t *ipc);
replies_t vek_mini_sendrec(ipc_t *ipc);
replies_t vek_mini_notify(ipc_t *ipc);
// The rendezvous rule, in one place: when dst waits for a message from
// sender (it is RECEIVING and not SENDING, from ANY or from sender's
// endpoint), dst stops waiting and the delivery of msg (the request in req
// rewritten as RECEIVE_ACK, on req's socket) is added to out. True then;
// false, with nothing changed, when dst does not wait for sender.
bool deliver_if_waiting(replies_t &out, const ipc_t *req, kproc_t *dst, const kproc_t *sender,
                        const message &msg);
