// The kernel's table layer: the slots (each slot's table entry, kproc_t,
// and what the kernel keeps beside it), endpoints, freeing a slot
// (proctable.cpp) and the table's invariants (proccheck.cpp). Above the
// transport, below everything else: it decides nothing about who may bind
// or what a request does.
//
// Locks. kernel_mutex guards the slots (all but their watch) and everything
// that lives beside them above (the pending reports for pm): the
// dispatchers, the liveness pass, the pidfd watch's verdict, the dump and
// the status copy all take it. It is never held across a blocking receive,
// nor by the kernel's own tasks while they make a MINIX call (the IPC
// server thread needs it to serve that very call). Lock order, outermost
// first:
//   the status copy's copy_mutex -> kernel_mutex -> watch_mutex.
// watch_mutex guards each slot's watch: the binders take it under
// kernel_mutex when a binding is recorded or forgotten, and the watch
// thread calls out (its death callback takes kernel_mutex) with no lock of
// its own held. A slot's both_held flag is an atomic, read by the IPC
// server before it takes any lock. clock_mutex (vekclock.cpp) is held
// across the clock's MINIX calls and is never taken by a thread that holds
// kernel_mutex (get_uptime reads an atomic).
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>
#include <type_traits>

#include "transport.h"

// State bits of kproc_t::p_rts_flags, from the protocol table (the status
// snapshot shows them as they are). A slot is free when the whole field
// equals SLOT_FREE; 0 means bound and ready.
constexpr uint16_t SLOT_FREE = VEK_SLOT_FREE;
constexpr uint16_t SENDING = VEK_SENDING;
constexpr uint16_t RECEIVING = VEK_RECEIVING;
// With RECEIVING: a sendrec caller waiting for its reply, which takes only
// a message from its partner; a notification meanwhile stays pending.
constexpr uint16_t REPLY_WAIT = VEK_REPLY_WAIT;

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

// When the slot's current generation began (generation_clock_ms).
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

// ---- process table and endpoints (proctable.cpp) ----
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
// The clock's seconds since it started, which a notification carries; kept
// by the clock task (vekclock.cpp) in an atomic that any thread may read.
int get_uptime();
extern const name2nr_t name2nr[12];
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
