// The process table's invariants: what holds of the slots (their table
// entries and what is kept beside them) between any two requests, whatever
// the requests were. The dispatchers check it after every
// request in builds with assertions (debug and sanitizer builds, and the
// fuzzer's), the unit tests after every step they drive, so that a handler
// that breaks a queue or a flag stops at the request that broke it rather
// than some requests later, somewhere else.
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "proctable.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

namespace {

// The first broken invariant, described into a caller's buffer.
struct fault_t {
    char *why;
    size_t size;
    bool found = false;

    __attribute__((format(printf, 2, 3))) bool operator()(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(why, size, fmt, ap);
        va_end(ap);
        found = true;
        return false;
    }
};

using marks_t = bool[NR_SLOTS];

// The process number an endpoint gives by the arithmetic, with no overflow.
int nr_of(int endpoint)
{
    return vek_endpoint_in_range(endpoint) ? vek_endpoint_nr(endpoint) : NR_PROCS;
}

// Table index of the bound slot that endpoint names exactly, or -1.
int bound_index(int endpoint)
{
    int p = nr_of(endpoint);
    if (p >= NR_PROCS || slot_is_free(proc_addr(p)) || proc_addr(p)->p_endpoint != endpoint)
        return -1;
    return p + NR_TASKS;
}

// Table index of a queue link, or -1 when it points at no slot's entry.
int index_of(const kproc_t *p)
{
    auto at = reinterpret_cast<uintptr_t>(p), first = reinterpret_cast<uintptr_t>(slots);
    if (at < first || (at - first) % sizeof(slot_t) != 0 || (at - first) / sizeof(slot_t) >= NR_SLOTS)
        return -1;
    return static_cast<int>((at - first) / sizeof(slot_t));
}

// The queue of blocked senders at slot index owner: valid links, each
// member bound, SENDING, sending to the owner and in no other queue (nor
// twice in this one: a cycle meets a member again, so it ends there).
bool queue_sound(int owner, marks_t &queued, fault_t &fault)
{
    int owner_nr = owner - NR_TASKS;
    for (const kproc_t *p = kproc[owner].p_senders; p != nullptr; p = p->p_next_sender) {
        int i = index_of(p);
        if (i < 0)
            return fault("a link of the queue of p_nr=%d points outside the table", owner_nr);
        if (slot_is_free(&kproc[owner]))
            return fault("free p_nr=%d has a sender queue", owner_nr);
        if (queued[i])
            return fault("p_nr=%d stands twice in sender queues", i - NR_TASKS);
        queued[i] = true;
        const kproc_t &q = kproc[i];
        if (slot_is_free(&q) || !(q.p_rts_flags & SENDING))
            return fault("p_nr=%d is queued at p_nr=%d but not sending (flags %X)", i - NR_TASKS,
                         owner_nr, q.p_rts_flags);
        if (nr_of(q.p_sendto_e) != owner_nr)
            return fault("p_nr=%d is queued at p_nr=%d but sends to %d", i - NR_TASKS, owner_nr,
                         q.p_sendto_e);
    }
    return true;
}

// The flags of a bound slot: only the known bits, and a reply awaited only
// while receiving (a sendrec caller).
bool flags_sound(const kproc_t &p, fault_t &fault)
{
    uint16_t f = p.p_rts_flags;
    if ((f & ~(SENDING | RECEIVING | REPLY_WAIT)) != 0)
        return fault("p_nr=%d has flags %X", p.p_nr, f);
    if ((f & REPLY_WAIT) && !(f & RECEIVING))
        return fault("p_nr=%d waits for a reply without receiving (flags %X)", p.p_nr, f);
    return true;
}

// One slot: its number, its endpoint, its place in the queues, whom it
// waits for and whose notifications it holds.
bool slot_sound(int i, const marks_t &queued, fault_t &fault)
{
    const kproc_t &p = kproc[i];
    int nr = i - NR_TASKS;
    if (p.p_nr != nr)
        return fault("slot index %d holds p_nr=%d", i, p.p_nr);
    int gen = vek_endpoint_gen(p.p_endpoint);
    bool ep_ok = nr < FIRST_USER_NR ? p.p_endpoint == nr
                                    : nr_of(p.p_endpoint) == nr && gen >= 0 && gen <= MAX_GEN;
    if (!ep_ok)
        return fault("p_nr=%d has endpoint %d", nr, p.p_endpoint);
    if (!queued[i] && p.p_next_sender != nullptr)
        return fault("p_nr=%d stands in no queue but links to another slot", nr);
    for (int n = 0; p.p_notify_pending.any() && n < NR_SLOTS; n++)
        if (p.p_notify_pending.test(static_cast<size_t>(n)) && slot_is_free(&kproc[n]))
            return fault("p_nr=%d holds a notification of free p_nr=%d", nr, n - NR_TASKS);
    if (slot_is_free(&p))
        return !queued[i] || fault("free p_nr=%d stands in a queue", nr);
    if (!flags_sound(p, fault))
        return false;
    if ((p.p_rts_flags & SENDING) && !queued[i])
        return fault("p_nr=%d is SENDING but in no queue", nr);
    if ((p.p_rts_flags & RECEIVING) && p.p_getfrom_e != ANY) {
        int src = bound_index(p.p_getfrom_e);
        if (src < 0)
            return fault("p_nr=%d waits for %d, which names no bound slot", nr, p.p_getfrom_e);
        if (src == i)
            return fault("p_nr=%d waits for itself", nr);
    }
    return true;
}

// What the kernel keeps beside slot i's table entry: a free slot keeps
// nothing of its last binding (no binder, held socket, watch, awaited IPC
// bind or copy block); the held sockets' flag says what the sockets say; an
// IPC bind is awaited only until the IPC address is recorded, a copy block
// only from the control address of the slot that announced it. Caller
// holds watch_mutex.
bool notes_sound(int i, fault_t &fault)
{
    const slot_t &s = slots[i];
    const slot_binding_t &b = s.binding;
    int nr = i - NR_TASKS;
    bool both = b.held_fd[HELD_CTRL] >= 0 && b.held_fd[HELD_IPC] >= 0;
    if (b.both_held.load(std::memory_order_relaxed) != both)
        return fault("p_nr=%d: both sockets %s held, but its flag says otherwise", nr,
                     both ? "are" : "are not");
    if (!slot_is_free(&s.proc)) {
        if (s.ipc_bind.pending && s.proc.p_ipc_addr.sin_family == AF_INET)
            return fault("p_nr=%d awaits its IPC bind with an IPC address recorded", nr);
        if (s.copy_wait.used && !vek_same_addr(&s.copy_wait.from, &s.proc.p_ctrl_addr))
            return fault("p_nr=%d awaits a copy block from another address than its own", nr);
        return true;
    }
    if (b.binder.serial != 0)
        return fault("free p_nr=%d has a binder", nr);
    if (b.held_fd[HELD_CTRL] >= 0 || b.held_fd[HELD_IPC] >= 0)
        return fault("free p_nr=%d holds a socket", nr);
    if (s.watch.pidfd >= 0)
        return fault("free p_nr=%d is watched", nr);
    if (s.ipc_bind.pending)
        return fault("free p_nr=%d awaits an IPC bind", nr);
    if (s.copy_wait.used)
        return fault("free p_nr=%d awaits a copy block", nr);
    return true;
}

}  // namespace

bool proc_table_sound(char *why, size_t size)
{
    fault_t fault{why, size};
    marks_t queued{};
    for (int o = 0; o < NR_SLOTS; o++)
        if (!queue_sound(o, queued, fault))
            return false;
    for (int i = 0; i < NR_SLOTS; i++)
        if (!slot_sound(i, queued, fault))
            return false;
    std::lock_guard<std::mutex> lock(watch_mutex);
    for (int i = 0; i < NR_SLOTS; i++)
        if (!notes_sound(i, fault))
            return false;
    return true;
}

void check_table_after_dispatch(const char *module, const char *func)
{
#ifndef NDEBUG
    char why[160];
    if (proc_table_sound(why, sizeof why))
        return;
    vek_log_error(module, func, __LINE__, "process table broken: %s\n", why);
    vek_log_flush();
    std::abort();
#else
    (void)module;
    (void)func;
#endif
}
