// The kernel's shared state and the entry points its parts offer each other.
//
// One mutex, kernel_mutex, serialises every read and write of kproc: the
// control loop, the IPC server, the system task's liveness pass and the table
// dump all take it. It is never held across a blocking receive, nor by the
// kernel's own tasks while they make a MINIX call (the IPC server thread needs
// it to serve that very call).
//
// Handlers decide; dispatchers send. A handler returns the datagrams its
// request owes (replies_t) and sends nothing itself; the dispatcher that
// called it sends them under the lock, in order, and writes one error line
// per datagram that fails to go out.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>
#include <sys/uio.h>

#include "vek/vekminix.h"

// State bits of kproc_t::p_rts_flags. A slot is free when the whole field
// equals SLOT_FREE; 0 means bound and ready.
constexpr uint16_t SLOT_FREE = 0x01;
constexpr uint16_t SENDING = 0x04;
constexpr uint16_t RECEIVING = 0x08;
// With RECEIVING: a sendrec caller waiting for its reply, which takes only
// a message from its partner; a notification meanwhile stays pending.
constexpr uint16_t REPLY_WAIT = 0x10;

constexpr int NR_SLOTS = NR_TASKS + NR_PROCS;

struct kproc_t {
    int p_lpid;               // Linux pid of the bound process (spid of its BIND)
    sockaddr_in p_ipc_addr;   // its IPC socket: deliveries and IPC acknowledgements go there
    sockaddr_in p_ctrl_addr;  // its control socket: HELLO, COPYIN, COPYOUT go there
    uint32_t kseq;            // seq of the latest accepted IPC request
    uint32_t pseq;            // seq the next IPC request must carry
    uint32_t hello;           // liveness passes since the last datagram naming it
    uint32_t dead;            // HELLO probes sent since that datagram
    int p_nr;                 // the slot's own process number, never changes
    uint16_t p_rts_flags;     // SLOT_FREE, SENDING, RECEIVING
    kproc_t *p_senders;       // head of the queue of processes blocked sending to it
    kproc_t *p_next_sender;   // next record in the queue this slot stands in
    message p_message;        // pending message of a blocked send
    int p_getfrom_e;          // receiving: the endpoint it waits for, or ANY
    int p_sendto_e;           // sending: the destination endpoint
    char p_name[VEK_NAME_LEN];// no terminating zero when 8 characters long
    int p_endpoint;           // the slot's current endpoint
    uint32_t p_laps;          // how often its generations started again at 1
    // Notifications that found the process not waiting, one bit per
    // notifier's table index; each is delivered at its next receive.
    std::bitset<NR_SLOTS> p_notify_pending;
};

struct name2nr_t {
    int p_nr;
    char name[VEK_NAME_LEN];
};

// ---- replies: the datagrams a handler owes (replies.cpp) ----

// One datagram: the record, the socket of the channel it goes out on, and
// the peer it goes to.
struct reply_t {
    int socket;
    sockaddr_in to;
    vek_msg_t msg;
};

// The datagrams one request owes, in the order they go out: a delivery and
// its acknowledgement are two, a refusal one, a request that blocks none. A
// freed slot adds one answer for each process that waited on it, so one
// request never owes more than a datagram per slot and its own answer.
struct replies_t {
    int count = 0;
    reply_t item[NR_SLOTS + 1];  // left unset: only the first count are read

    void add(int socket, const sockaddr_in &to, const vek_msg_t &msg);
    // The request in req sent back to its source under code.
    void answer(const ipc_t *req, int code);
};

// Sends out's datagrams in order. A datagram that fails is logged once,
// "svr_send rcode=%d", under the dispatcher's module and function; the
// others still go. 0, or the result of the last send that failed.
int send_replies(const replies_t &out, const char *module, const char *func);

// ---- refusals summarised per place (refusals.cpp) ----
// True when a line at (func, line) was already written within this second,
// whatever its source: the caller writes nothing, the line is counted into
// "... N more like this".
bool refusal_repeated(const char *module, const char *func, unsigned line);
// Writes the summaries of the calling thread's past seconds.
void flush_refusals();
// The clock of the summaries, in whole seconds (replaceable for tests).
extern long (*refusal_seconds)();

// An error line about a datagram the kernel refuses or drops.
#define REFUSAL_LINE(...) REFUSAL_AT(__func__, __VA_ARGS__)
#define REFUSAL_AT(func, ...)                                            \
    do {                                                                 \
        if (!refusal_repeated(vek_log_module_, func, __LINE__))          \
            vek_log_error(vek_log_module_, func, __LINE__, __VA_ARGS__); \
    } while (0)

// ---- process table and endpoints (proctable.cpp) ----
extern kproc_t kproc[NR_SLOTS];
extern const name2nr_t name2nr[12];
extern int kpid;
extern std::mutex kernel_mutex;   // guards kproc

inline kproc_t *proc_addr(int p_nr) { return &kproc[p_nr + NR_TASKS]; }
inline bool slot_is_free(const kproc_t *rp) { return rp->p_rts_flags == SLOT_FREE; }

void init_proc_table();           // all 104 slots free, endpoint = process number
// Slot p's counters (liveness included), queue and partners as start-up
// leaves them; flags, endpoint, name and addresses are the caller's.
void reset_slot(kproc_t *rp, int p);
int check_endpoint(int endpoint); // process number of a bound slot, or NONE
// Removes rp from the sender queue it stands in, if any.
void unlink_sender(kproc_t *rp);
// Frees a slot (unbind or death): unlinks it from the sender queue it stands
// in, and adds to out an EBADSRCDST answer for every process blocked on it.
// Caller holds the lock.
void free_slot(kproc_t *rp, replies_t &out);
// A datagram from one of a bound process's recorded sockets is a sign of
// its life: resets hello and dead of the slot that endpoint names. Called
// by both dispatchers with the lock held.
void reset_liveness_from(int endpoint, const sockaddr_in &from);

// ---- start-up and the control server (main.cpp, ctrlsvr.cpp) ----
extern ipc_t ctrl_ipc;            // control channel, owned by the main thread
int init_kernel();
// The control loop's receive: waits at most wait_ms (-1: without limit)
// for a datagram; 1 with a request in ctrl, 0 when there is none to serve
// (time is up, an awaited block was taken, a short datagram was dropped),
// or the receive's negative result.
int ctrl_receive(ipc_t *ctrl, int wait_ms);
// What falls due while the loop waits: awaited blocks that did not come,
// binds never completed. The milliseconds until the next deadline, or -1.
int ctrl_timeouts();
// Serves one control-channel request held in ctrl->vekmsg (main thread).
void ctrl_dispatch(ipc_t *ctrl);
replies_t do_badrqst(ipc_t *ipc); // EBADREQUEST, on either channel

// ---- binding, both halves (bind.cpp). Callers hold the lock. ----
int get_p_nr(const ipc_t *ipc);
replies_t do_bind(ipc_t *ipc);    // control channel: a slot and an endpoint
replies_t do_unbind(ipc_t *ipc);
replies_t ipc_bind(ipc_t *ipc);   // IPC channel: the process's IPC address
// Frees the slots whose control-channel bind was not followed by the IPC
// bind within BIND_COMPLETE_MS (the caller gave up on the late BIND_ACK);
// the milliseconds until the next such deadline, or -1.
int reclaim_unfinished_binds();

// ---- container requests and data copies (vekcopy.cpp) ----
// Sends HELLO, COPYIN or COPYOUT to the slot's container; nbytes goes into
// m1i1 of a copy of p_message for the copies. 0 or the send's result.
// Caller holds the lock.
int send_container(kproc_t *rp, int code, int nbytes);
int do_copyin(ipc_t *ctrl);
int do_copyout(ipc_t *ctrl);
// Takes a datagram of len bytes from from as the COPYOUT block awaited from
// that address, if one is. True when taken.
bool take_copy_block(const sockaddr_in &from, const char *data, int len);
// Notes every awaited block whose deadline has passed (an error line each);
// the milliseconds until the next deadline, or -1 when none is awaited.
int expire_copy_waits();
// How many COPYOUT blocks the kernel gave up waiting for.
extern unsigned long copy_waits_expired;

// ---- the table dump (vekdump.cpp) ----
void sigusr1(int sig);            // runs on the signal thread

// ---- kernel-side transport (svripc.cpp) ----
int svr_open(ipc_t *ctrl, ipc_t *ipcs);
int svr_send(ipc_t *ipc);
int svr_data_send(ipc_t *ipc, const char *data, int len);
// One datagram of at most size bytes into buf and its source into addr:
// the number of bytes, or the receive's negative result.
int svr_data_rcv(ipc_t *ipc, char *buf, int size);
// Both channels' rule: a datagram of at least 60 bytes is a record (cut to
// 60), a shorter one is dropped with an error line. True with *m filled.
bool svr_record(const char *data, int len, vek_msg_t *m);

// ---- sends gathered per thread (sendbatch.cpp) ----
// From now on the calling thread's svr_send stages each datagram instead of
// sending it; a datagram that flush_sends finds refused is reported as
// svr_send's error and as "svr_send rcode=%d" under module and func.
void gather_sends(const char *module, const char *func);
bool sends_gathered();            // the calling thread gathers its sends
int stage_send(const ipc_t *ipc); // the datagram in ipc, for the next flush
// Sends what the calling thread staged, in order, with as few system calls
// as the host allows. 0, or the result of the last datagram refused.
int flush_sends();

// Datagrams received in one system call (recvmmsg).
constexpr int RCV_BATCH = 32;
struct rcv_batch_t {
    int count = 0;
    bool set_up = false;  // hdr and iov point at data and from
    mmsghdr hdr[RCV_BATCH];
    iovec iov[RCV_BATCH];
    int len[RCV_BATCH];
    sockaddr_in from[RCV_BATCH];
    char data[RCV_BATCH][VEK_MSG_SIZE + 1];  // one byte more: a longer one is cut
    rcv_batch_t() = default;
    rcv_batch_t(const rcv_batch_t &) = delete;  // hdr points into this very record
    rcv_batch_t &operator=(const rcv_batch_t &) = delete;
};

// ---- requests received, waiting per user (rcvqueues.cpp) ----
// Users with a queue of their own at once (more share them), and the
// requests one queue holds: a user's processes each wait for their answer,
// so even every slot's request at once is far from filling one.
constexpr int RCV_USERS = 16;
constexpr int RCV_QUEUE_LEN = 1024;
struct rcv_item_t {
    vek_msg_t msg;
    sockaddr_in from;
    uint64_t arrival;  // tells the oldest waiting request
};
struct rcv_queue_t {
    long uid = -1;  // the user it holds requests of
    int head = 0, count = 0;
    rcv_item_t item[RCV_QUEUE_LEN];
};
struct rcv_queues_t {
    rcv_batch_t batch;                    // the receive's own buffers
    rcv_queue_t queue[RCV_USERS + 1];     // the last: sources that are not bound
    int held = 0;                         // requests in all queues
    uint64_t arrivals = 0;
    int turn = 0;                         // the queue whose turn is next
    int since_drain = 0;                  // requests served since the socket was read
    bool more_waiting = false;            // the last receive filled a whole batch
};
// Sorts a received batch into the queues, after freeing the slots of
// callers whose process ended (one system call for the batch); a short
// datagram, or one a full queue has no room for, is dropped with an error
// line. Takes kernel_mutex.
void rcv_admit(rcv_queues_t *q, const rcv_batch_t &b);
// The next request to serve into ipc (vekmsg and addr); false when none
// waits. While at most a batch waits, the oldest; else the users in turn.
bool rcv_take(rcv_queues_t *q, ipc_t *ipc);
// The IPC channel's receive: the next request into ipc, reading the socket
// when nothing waits (blocking) and, under a flood, often enough that a
// request waits behind a few of another user's at most. 0 or the
// receive's result.
int svr_rcv(ipc_t *ipc, rcv_queues_t *q);

// ---- IPC server (vekipcsvr.cpp) ----
extern ipc_t ipcs_ipc;            // IPC channel, owned by the IPC server thread
void *ipcsvr_thread(void *arg);
// Serves one IPC-channel request held in ipcs->vekmsg (takes the lock).
void ipc_dispatch(ipc_t *ipcs);
// The handler part of it: the datagrams the request owes, sent by nobody.
// Caller holds the lock.
replies_t serve_ipc_request(ipc_t *ipcs);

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

// ---- system task (veksystem.cpp) ----
extern vek_proc_t veksys;         // the system task's descriptor
void *systask_thread(void *arg);
int init_systask();
bool do_times(message *m);        // true: answer m to its sender
bool do_hello();

// ---- clock task (vekclock.cpp) ----
extern vek_proc_t vekck;          // the clock task's descriptor
void init_clock();
int set_clock_handler();
void clock_handler(int sig);      // the tick; runs on the signal thread
void do_clocktick();
int do_synclinux();
int walltime();
int get_uptime();

// ---- kernel signals (veksignal.cpp) ----
// SIGALRM and SIGUSR1 are blocked in every kernel thread; call before any
// thread starts. The signal thread then runs the tick and the dump.
void block_kernel_signals();
int start_signal_thread();
