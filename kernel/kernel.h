// The kernel's shared state and the entry points its parts offer each other.
//
// Threads. The main thread serves the control channel, the IPC server
// thread the IPC channel; the system task runs on a thread of its own and
// reaches the table both as a MINIX process (through its sockets, served by
// the other two) and directly for its liveness pass; the signal thread runs
// the clock's tick and the table dump; the pidfd watch thread reports ended
// processes; the status thread serves vekps and vekweb.
//
// Locks. kernel_mutex guards kproc and everything that lives beside it (the
// binders, the pending binds, the reports for pm): the dispatchers, the
// liveness pass, the pidfd watch's verdict, the dump and the status copy
// all take it. It is never held across a blocking receive, nor by the
// kernel's own tasks while they make a MINIX call (the IPC server thread
// needs it to serve that very call). Lock order, outermost first:
//   the status copy's copy_mutex -> kernel_mutex -> watch_mutex.
// watch_mutex (vekpidwatch.cpp) is taken under kernel_mutex when a binding
// is recorded or forgotten, and the watch calls out (its death callback
// takes kernel_mutex) with no lock of its own held. clock_mutex
// (vekclock.cpp) is held across the clock's MINIX calls and is never taken
// by a thread that holds kernel_mutex (get_uptime reads an atomic).
//
// Handlers decide; dispatchers send. A handler returns the datagrams its
// request owes (replies_t) and sends nothing itself; every datagram's
// contents and recipient are decided under kernel_mutex, and each thread's
// datagrams leave in the order decided. The control loop, the liveness pass
// and the pidfd watch send theirs before they release the lock; the IPC
// server stages its under the lock and sends them all in one system call
// before its next receive, with the lock released.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <type_traits>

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
    // Its last receive took a notification while a sender it accepted was
    // queued: the next receive that finds both takes the sender, so a
    // notification never goes ahead of a sender twice in a row.
    bool p_sender_owed;
};

// ---- one slot: the table entry and what the kernel keeps beside it ----

// The Linux process and user behind a binding.
struct binder_t {
    pid_t pid;
    uid_t uid;
    int serial;            // tells this binding from any other of the same slot; 0 while unbound
    int ctrl_fd = -1;      // the control socket's descriptor number in the binder, as it named it
    ino_t ctrl_inode = 0;  // the control socket, as the diagnostics interface found it
};

// Who holds the slot's binding (vekbinders.cpp), under kernel_mutex. The
// binder's uid outlives the binding: a freed slot resting within the floor
// between generations still counts against its last binder's user.
struct slot_binding_t {
    binder_t binder{};
    // The kernel's own copies of the binding's control and IPC sockets (-1:
    // none). While the kernel holds a copy, the socket outlives the process:
    // its port cannot be bound by anyone else between the process's death
    // and the freeing of its slot. Closed when the slot is released.
    int held_fd[2] = {-1, -1};
    // True while both are held: then nobody else can send from their ports.
    // Read without the lock by the IPC server before each batch.
    std::atomic<bool> both_held{false};
};
constexpr int HELD_CTRL = 0, HELD_IPC = 1;

// The pidfd that watches the binding's process (vekpidwatch.cpp), under
// watch_mutex: the watch thread reads it without kernel_mutex.
struct slot_watch_t {
    int pidfd = -1;    // -1: not watched
    int token = 0;     // the binding's serial number
    unsigned gen = 0;  // tells a reported descriptor from a later one of the slot
};

// A COPYOUT block that the slot's COPYOUT_ACK announced (vekcopy.cpp),
// awaited from the acknowledgement's address until the deadline.
struct slot_copy_wait_t {
    bool used = false;
    sockaddr_in from{};
    int n = 0;  // its byte count
    std::chrono::steady_clock::time_point deadline{};
};

// The IPC half of a control-channel bind, awaited until due (bind.cpp).
struct slot_ipc_bind_t {
    bool pending = false;
    std::chrono::steady_clock::time_point due{};
};

// When the slot's current generation began (generation_clock_ms; bind.cpp).
// Kept when the slot is released: the floor between generations runs on.
struct slot_generation_t {
    bool set = false;  // only for user slots that have had a generation
    long long began_ms = 0;
};

// One slot of the table. Its table entry comes first, so that a kproc_t
// pointer is its slot's address too. All of it but the watch is guarded by
// kernel_mutex; release_slot gives back everything a binding held.
struct slot_t {
    kproc_t proc;
    slot_binding_t binding;
    slot_watch_t watch;
    slot_copy_wait_t copy_wait;
    slot_ipc_bind_t ipc_bind;
    slot_generation_t generation;
    long long heard_at_ms = 0;  // steady clock: its last datagram, or its bind
};
static_assert(std::is_standard_layout_v<slot_t>, "kproc_t * converts to its slot_t *");

extern slot_t slots[NR_SLOTS];

// kproc: the table of kproc_t records, by table index, as every part of the
// kernel names it: a view of the table entries of the slot records. It
// indexes and iterates like the array; a record's index is slot_index.
struct proc_table_t {
    struct iterator {
        slot_t *at;
        kproc_t &operator*() const { return at->proc; }
        iterator &operator++()
        {
            ++at;
            return *this;
        }
        bool operator==(const iterator &) const = default;
    };
    kproc_t &operator[](int i) const { return slots[i].proc; }
    iterator begin() const { return {slots}; }
    iterator end() const { return {slots + NR_SLOTS}; }
};
inline constexpr proc_table_t kproc{};

inline slot_t *slot_of(kproc_t *rp) { return reinterpret_cast<slot_t *>(rp); }
inline const slot_t *slot_of(const kproc_t *rp) { return reinterpret_cast<const slot_t *>(rp); }
inline int slot_index(const kproc_t *rp) { return static_cast<int>(slot_of(rp) - slots); }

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
    void append(const replies_t &more);  // more's datagrams after these
    // The request in req sent back to its source under code.
    void answer(const ipc_t *req, int code);
};

struct send_batch_t;

// Sends out's datagrams in order, or stages them in gather (the IPC server's
// batch, sent at its flush) when one is given. A datagram that fails is
// logged once, "svr_send rcode=%d", under the dispatcher's module and
// function; the others still go. 0, or the result of the last send that
// failed (a staged datagram's failure is the flush's).
int send_replies(const replies_t &out, const char *module, const char *func,
                 send_batch_t *gather = nullptr);

// The dispatch shared by both channels: the request's trace line, the lock,
// the request counted as a sign of its sender's life, the handler, the
// datagrams it owes sent (or staged in gather) and the table's invariants
// checked; the lines are those of module and func, the serving loop.
void dispatch_request(ipc_t *req, replies_t (*serve)(ipc_t *), const char *module,
                      const char *func, send_batch_t *gather);

// The dispatch shared by both channels: the request's trace line, the lock,
// the request counted as a sign of its sender's life, the handler, the
// datagrams it owes sent (or staged in gather) and the table's invariants
// checked; the lines are those of module and func, the serving loop.
void dispatch_request(ipc_t *req, replies_t (*serve)(ipc_t *), const char *module,
                      const char *func, send_batch_t *gather);


// ---- refusals summarised per place (refusals.cpp) ----
// True when a line at (func, line) was already written within this second,
// whatever its source: the caller writes nothing, the line is counted into
// "... N more like this".
bool refusal_repeated(const char *module, const char *func, unsigned line);
// Writes the summaries of the calling thread's past seconds.
void flush_refusals();
// The clock of the summaries, in whole seconds (replaceable for tests).
extern long (*refusal_seconds)();

// An error line about a datagram the kernel refuses or drops: of the
// calling function, of another function of this module, or of a function
// of another module (a handler that runs for another module's loop).
#define REFUSAL_LINE(...) REFUSAL_AT(__func__, __VA_ARGS__)
#define REFUSAL_AT(func, ...) REFUSAL_IN(vek_log_module_, func, __VA_ARGS__)
#define REFUSAL_IN(module, func, ...)                           \
    do {                                                        \
        if (!refusal_repeated(module, func, __LINE__))          \
            vek_log_error(module, func, __LINE__, __VA_ARGS__); \
    } while (0)

// ---- process table and endpoints (proctable.cpp) ----
extern const name2nr_t name2nr[12];
extern int kpid;
extern std::mutex kernel_mutex;   // guards the slots but their watch: see the lock order above
extern std::mutex watch_mutex;    // guards each slot's watch; taken under kernel_mutex

inline kproc_t *proc_addr(int p_nr) { return &kproc[p_nr + NR_TASKS]; }
inline bool slot_is_free(const kproc_t *rp) { return rp->p_rts_flags == SLOT_FREE; }

// All 104 slots free, endpoint = process number, nothing kept beside them
// (no generation begun). A slot still bound is the caller's to release
// first (release_all_slots).
void init_proc_table();
// Slot p's counters (liveness included), queue and partners as start-up
// leaves them, heard now; flags, endpoint, name and addresses are the
// caller's.
void reset_slot(kproc_t *rp, int p);
int check_endpoint(int endpoint); // process number of a bound slot, or NONE
// Removes rp from the sender queue it stands in, if any.
void unlink_sender(kproc_t *rp);
// Frees a slot in the table: unlinks it from the sender queue it stands
// in, adds to out an EBADSRCDST answer for every process blocked on it, and
// drops the notes kept beside it (an awaited copy block, an awaited IPC
// bind). The table's part of release_slot, which an unbind or a death
// calls. Caller holds the lock.
void free_slot(kproc_t *rp, replies_t &out);
// A datagram from one of a bound process's recorded sockets is a sign of
// its life: resets hello and dead of the slot that endpoint names. Called
// by both dispatchers with the lock held.
void reset_liveness_from(int endpoint, const sockaddr_in &from);

// ---- the table's invariants (proccheck.cpp). Callers hold the lock. ----
// True when every invariant of the slots holds: each sender queue is a
// chain of bound, SENDING slots that send to its owner, with no cycle and
// no slot in two queues; a slot links to another only from within a queue;
// flags are known bits, a reply is awaited only while receiving; endpoints
// belong to their slot; a receiver waits for ANY or for a bound slot, not
// itself; pending notifications come from bound slots; a free slot has no
// binder, watch, held socket, awaited IPC bind or copy block; a held
// socket's flag agrees with the sockets; an IPC bind is awaited only while
// no IPC address is recorded, a copy block only from the slot's control
// address. Otherwise false, with the first broken one described in why
// (size bytes). Takes watch_mutex.
bool proc_table_sound(char *why, size_t size);
// In builds with assertions (no NDEBUG: debug, sanitizer and fuzz builds)
// aborts with an error line of module and func when the table is broken;
// in release builds, where scanning every queue per request would cost,
// does nothing.
void check_table_after_dispatch(const char *module, const char *func);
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

// ---- binding, both halves (bind.cpp). Callers hold the lock. ----
// The least time between two generations of one user slot: its MAX_GEN
// generations then take more than an hour (60 ms x 60,424 = 3,625 s), so
// an endpoint does not repeat within an hour however one slot is recycled.
constexpr int GENERATION_FLOOR_MS = 60;
// The clock of the floor, in milliseconds (replaceable for tests).
extern long long (*generation_clock_ms)();
// True while a free user slot's last generation is younger than the floor:
// the slot choice passes over it, and it counts against its last binder's
// user slots (so one user's recycling cannot keep every slot resting).
bool slot_in_generation_floor(const kproc_t *rp);
int get_p_nr(const ipc_t *ipc);
replies_t do_bind(ipc_t *ipc);    // control channel: a slot and an endpoint
replies_t do_unbind(ipc_t *ipc);
replies_t ipc_bind(ipc_t *ipc);   // IPC channel: the process's IPC address
// Frees the slots whose control-channel bind was not followed by the IPC
// bind within BIND_COMPLETE_MS (the caller gave up on the late BIND_ACK),
// adding to out what that owes; the milliseconds until the next such
// deadline, or -1.
int reclaim_unfinished_binds(replies_t &out);

// ---- container requests and data copies (vekcopy.cpp) ----
// Sends HELLO, COPYIN or COPYOUT to the slot's container; nbytes goes into
// m1i1 of a copy of p_message for the copies. 0 or the send's result.
// Caller holds the lock.
int send_container(kproc_t *rp, int code, int nbytes);
int do_copyin(ipc_t *ctrl);
int do_copyout(ipc_t *ctrl);
// Takes a datagram of len bytes from from as the COPYOUT block awaited from
// that address, if one is. True when taken. Takes the lock.
bool take_copy_block(const sockaddr_in &from, const char *data, int len);
// Notes every awaited block whose deadline has passed (an error line each);
// the milliseconds until the next deadline, or -1 when none is awaited.
// Caller holds the lock.
int expire_copy_waits();
// How many COPYOUT blocks the kernel gave up waiting for.
extern unsigned long copy_waits_expired;

// ---- the table dump (vekdump.cpp) ----
// The kernel's SIGUSR1 action; runs on the signal thread. (The runtime's
// handler of the same name is veklib's, declared in vek/veklib.h: this one
// has C++ linkage, so the two never meet.)
void sigusr1(int sig);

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

// ---- sends gathered and sent together (sendbatch.cpp) ----
// Enough for the answers of a full receive batch of requests; a request
// that owes more (a freed slot answers every waiter) flushes on the way.
constexpr int SEND_BATCH = 64;
// Datagrams staged for one sendmmsg; a staged datagram the host refuses
// is reported as svr_send's error and as "svr_send rcode=%d" under module
// and func.
struct send_batch_t {
    const char *module = nullptr;
    const char *func = nullptr;
    int count = 0;
    int socket = -1;  // every staged datagram leaves by this socket
    mmsghdr hdr[SEND_BATCH];
    iovec iov[SEND_BATCH];
    sockaddr_in to[SEND_BATCH];
    vek_msg_t msg[SEND_BATCH];
    send_batch_t(const char *m, const char *f) : module(m), func(f) {}
    send_batch_t(const send_batch_t &) = delete;  // hdr points into this very record
    send_batch_t &operator=(const send_batch_t &) = delete;
};
// svr_send into b: the datagram in ipc, stamped and traced as svr_send
// does, goes out with b's next flush (or earlier, when b is full).
int svr_send_staged(ipc_t *ipc, send_batch_t *b);
int stage_send(send_batch_t *b, const ipc_t *ipc);
// Sends what b staged, in order, with as few system calls as the host
// allows. 0, or the result of the last datagram refused.
int flush_sends(send_batch_t *b);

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

// ---- the kernel's own tasks as processes (vektask.cpp) ----
// Whose lines a task's binding writes, and the kernel's name in its trace.
struct task_lines_t {
    const char *module;
    const char *func;
    const char *kernel_name;
};
// Binds a kernel task as the MINIX process name: the descriptor filled in
// with the kernel's pid, its channels opened, the bind made. 0, or the
// failing call's result (after its error line).
int bind_task(vek_proc_t *proc, const char *name, const task_lines_t &lines);
// The system task reports its set-up and the clock's: 0, or the failing
// step's code. Once.
void tasks_set_up(int rc);
// True once the set-up is reported, with its result in *rc.
bool tasks_result(int *rc);

// ---- system task (veksystem.cpp) ----
extern vek_proc_t veksys;         // the system task's descriptor
void *systask_thread(void *arg);
int init_systask();
bool do_times(message *m);        // true: answer m to its sender
bool do_hello();

// ---- clock task (vekclock.cpp) ----
extern vek_proc_t vekck;          // the clock task's descriptor
int init_clock();                 // 0, or the failing step's code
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

