// The kernel's servers, the top layer: start-up and the control server
// (main.cpp, ctrlsvr.cpp), the IPC server thread (vekipcsvr.cpp) with its
// receive and the queues its requests wait in (rcvqueues.cpp), and the
// dispatch both share (dispatch.h). They own the channel records, call
// every layer below and are called by none.
#pragma once

#include <deque>

#include "dispatch.h"
#include "proctable.h"

// ---- start-up and the control server (main.cpp, ctrlsvr.cpp) ----
extern ipc_t ctrl_ipc;            // control channel, owned by the main thread
// Opens both channels, builds the table, starts the threads and waits
// until the kernel's tasks are bound. 0, or the failing step's code.
int init_kernel();
// The control loop's receive: waits at most wait_ms (-1: without limit)
// for a datagram. It reads a batch at a time and hands out its requests one
// by one, every other request of the batch before its BINDs (a BIND's
// ownership check is the costly part). 1 with a request in ctrl, 0 when
// there is none to serve
// (time is up, an awaited block was taken, a short datagram was dropped),
// or the receive's negative result.
int ctrl_receive(ipc_t *ctrl, int wait_ms);
// True while the batch the control loop read still holds datagrams: the
// loop then serves them before it looks at its deadlines again.
bool ctrl_batch_pending();
// What falls due while the loop waits: awaited blocks that did not come,
// binds never completed. The milliseconds until the next deadline, or -1.
int ctrl_timeouts();
// Serves one control-channel request held in ctrl->vekmsg (main thread).
void ctrl_dispatch(ipc_t *ctrl);
replies_t do_badrqst(ipc_t *ipc); // EBADREQUEST, on either channel

// ---- requests received, waiting per slot and per user (rcvqueues.cpp) ----
// Every slot has a queue of its own, of RCV_SLOT_LEN requests: a process
// waits for each answer, but can have many notifications in flight, and a
// NOTIFY dropped puts its sender out of step for good. Requests from sources
// that are not bound share one more queue of that size. The kernel's own
// user's processes (pm, the kernel's tasks) never lose a request: past its
// ring, such a queue spills into memory.
constexpr int RCV_SLOT_LEN = 64;
constexpr int RCV_UNBOUND = NR_SLOTS;      // the queue of sources that are not bound
constexpr int RCV_QUEUES = NR_SLOTS + 1;
struct rcv_item_t {
    vek_msg_t msg;
    sockaddr_in from;
    uint64_t arrival;  // tells the oldest waiting request
};
struct rcv_queue_t {
    int head = 0, count = 0;  // the ring's
    rcv_item_t item[RCV_SLOT_LEN];
    std::deque<rcv_item_t> spill;  // the kernel's own user's requests past the ring
    int user = -1;                 // while it holds requests: its user's record
    int prev = -1, next = -1;      // its neighbours in its user's turn
};
// A user with requests waiting: its queues take turns within its turn.
struct rcv_user_t {
    long uid = -1;             // -1: the sources that are not bound
    int turn = -1;             // its queue served next, -1 when it has none
    int prev = -1, next = -1;  // its neighbours in the users' turn
};
struct rcv_queues_t {
    rcv_batch_t batch;                    // the receive's own buffers
    rcv_queue_t queue[RCV_QUEUES];        // by table index; the last: sources not bound
    rcv_user_t user[RCV_QUEUES];          // at most one user a queue
    long own_uid;                         // the kernel's own user: never dropped
    int turn = -1;                        // the user served next, -1 when none waits
    int held = 0;                         // requests in all queues
    uint64_t arrivals = 0;
    int since_drain = 0;                  // requests served since the socket was read
    bool more_waiting = false;            // the last receive filled a whole batch
    send_batch_t *answers = nullptr;      // staged answers, sent before each read of the socket
    rcv_queues_t();
};
// Sorts a received batch into the queues, after freeing the slots of
// callers whose process ended (one system call for the batch); a short
// datagram, or one a full queue has no room for, is dropped with an error
// line (never one of the kernel's own user). Takes kernel_mutex.
void rcv_admit(rcv_queues_t *q, const rcv_batch_t &b);
// The next request to serve into ipc (vekmsg and addr); false when none
// waits. While at most a batch waits, the oldest; else the users in turn,
// and within a user's turn its slots in turn, one request each.
bool rcv_take(rcv_queues_t *q, ipc_t *ipc);
// The IPC channel's receive: the next request into ipc, reading the socket
// when nothing waits (blocking) and, under a flood, often enough that a
// request waits behind a few of another user's at most. 0 or the
// receive's result.
int svr_rcv(ipc_t *ipc, rcv_queues_t *q);

// ---- IPC server (vekipcsvr.cpp) ----
extern ipc_t ipcs_ipc;            // IPC channel, owned by the IPC server thread
void *ipcsvr_thread(void *arg);
// Serves one IPC-channel request held in ipcs->vekmsg (takes the lock);
// what it owes is sent at once, or staged in gather.
void ipc_dispatch(ipc_t *ipcs, send_batch_t *gather = nullptr);
// The handler part of it: the datagrams the request owes, sent by nobody.
// Caller holds the lock.
replies_t serve_ipc_request(ipc_t *ipcs);
