// The process table and its endpoints: the slots themselves, the names that
// take a system slot, endpoint lookup, liveness resets and freeing a slot.
#include "proctable.h"

#include <iterator>

#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

slot_t slots[NR_SLOTS];
std::mutex kernel_mutex;
std::mutex watch_mutex;

// The system processes that take their slot by name, searched in this
// order: the protocol table's, every entry filled.
#define NAME2NR_ROW_(p_nr, name) {p_nr, name},
#define NAME2NR_COUNT_(p_nr, name) +1
const name2nr_t name2nr[12] = {VEK_WIRE_SYSTEM_NAMES(NAME2NR_ROW_)};
static_assert(0 VEK_WIRE_SYSTEM_NAMES(NAME2NR_COUNT_) == std::size(name2nr), "a row for every entry");
#undef NAME2NR_COUNT_
#undef NAME2NR_ROW_

namespace {

long long steady_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Adds the answer to a process blocked on a slot that is being freed:
// EBADSRCDST with the number of its pending request, from the IPC socket to
// its IPC address; its own pending message goes back when it was sending.
// The waiter is free to make requests again.
void answer_orphan(kproc_t *waiter, const kproc_t *freed, replies_t &out)
{
    vek_msg_t m{};
    m.code = EBADSRCDST;
    m.seq = waiter->kseq;
    m.p_nr = waiter->p_nr;
    m.p_endpoint = waiter->p_endpoint;
    m.srcdst = freed->p_endpoint;
    if (waiter->p_rts_flags & SENDING)
        m.mnxmsg = waiter->p_message;
    waiter->p_rts_flags = 0;
    waiter->p_next_sender = nullptr;
    TRACE_AT("free_slot", __LINE__, "partner gone: p_nr=%d freed=%d rcode=%d\n", waiter->p_nr,
             freed->p_nr, EBADSRCDST);
    out.add(svr_channel_socket(SVR_IPC), waiter->p_ipc_addr, m);
}

// True when wp waits to receive from the slot rp by name (a sendrec caller
// awaiting its reply included).
bool receiving_from(const kproc_t &wp, const kproc_t *rp)
{
    if (&wp == rp || slot_is_free(&wp) || (wp.p_rts_flags & (SENDING | RECEIVING)) != RECEIVING)
        return false;
    return wp.p_getfrom_e != ANY && vek_endpoint_nr(wp.p_getfrom_e) == rp->p_nr;
}

}  // namespace

long long (*generation_clock_ms)() = steady_now_ms;

bool slot_in_generation_floor(const kproc_t *rp)
{
    const slot_generation_t &g = slot_of(rp)->generation;
    return rp->p_nr >= FIRST_USER_NR && g.set &&
           generation_clock_ms() - g.began_ms < GENERATION_FLOOR_MS;
}

void reset_slot(kproc_t *rp, int p)
{
    rp->p_nr = p;
    rp->pseq = 0;
    rp->kseq = 0;
    rp->dead = 0;
    rp->hello = 0;
    rp->p_senders = nullptr;
    rp->p_next_sender = nullptr;
    rp->p_getfrom_e = NONE;
    rp->p_sendto_e = NONE;
    rp->p_notify_pending.reset();
    rp->p_sender_owed = false;
    slot_of(rp)->heard_at_ms = steady_now_ms();
}

// Marks every slot free with endpoint = process number (generation 0).
void init_proc_table()
{
    for (int p = -NR_TASKS; p < NR_PROCS; p++) {
        kproc_t *rp = proc_addr(p);
        reset_slot(rp, p);
        rp->p_rts_flags = SLOT_FREE;
        rp->p_endpoint = p;
        rp->p_laps = 0;
        slot_t *s = slot_of(rp);
        s->copy_wait = slot_copy_wait_t{};
        s->ipc_bind = slot_ipc_bind_t{};
        s->generation = slot_generation_t{};
    }
}

// The process number of the bound slot that endpoint names exactly, or
// NONE: an older or newer generation of the slot's endpoint names nobody.
// Caller holds the lock.
int check_endpoint(int endpoint)
{
    int p = vek_endpoint_nr(endpoint);
    TRACE(" p_nr=%d endpoint=%d \n", p, endpoint);
    if (!vek_endpoint_in_range(endpoint)) {
        REFUSAL_LINE("out of range endpoint rcode=%X\n", NONE);
        return NONE;
    }
    if (slot_is_free(proc_addr(p))) {
        REFUSAL_LINE("invalid (FREE) process slot rcode=%X\n", NONE);
        return NONE;
    }
    if (proc_addr(p)->p_endpoint != endpoint) {
        REFUSAL_LINE("endpoint of another generation rcode=%X\n", NONE);
        return NONE;
    }
    TRACE("OK\n");
    return p;
}

void unlink_sender(kproc_t *rp)
{
    for (kproc_t &dst : kproc) {
        for (kproc_t **pp = &dst.p_senders; *pp != nullptr; pp = &(*pp)->p_next_sender) {
            if (*pp == rp) {
                *pp = rp->p_next_sender;
                rp->p_next_sender = nullptr;
                return;
            }
        }
    }
}

// Frees a slot: it leaves the queue it stands in, and every process queued
// to send to it or waiting to receive from it by name is answered
// EBADSRCDST instead of waiting for a partner that is gone.
void free_slot(kproc_t *rp, replies_t &out)
{
    unlink_sender(rp);
    for (kproc_t *sp = rp->p_senders; sp != nullptr;) {
        kproc_t *next = sp->p_next_sender;
        answer_orphan(sp, rp, out);
        sp = next;
    }
    rp->p_senders = nullptr;
    for (kproc_t &wp : kproc) {
        if (receiving_from(wp, rp))
            answer_orphan(&wp, rp, out);
        wp.p_notify_pending.reset(static_cast<size_t>(rp->p_nr + NR_TASKS));
    }
    rp->p_rts_flags = SLOT_FREE;
    slot_of(rp)->copy_wait = slot_copy_wait_t{};
    slot_of(rp)->ipc_bind = slot_ipc_bind_t{};
}

// Only a datagram from the slot's control or IPC socket counts: one from a
// foreign socket naming the endpoint is no sign of the process's life.
void reset_liveness_from(int endpoint, const sockaddr_in &from)
{
    int p = check_endpoint(endpoint);
    if (p == NONE)
        return;
    kproc_t *rp = proc_addr(p);
    if (!vek_same_addr(&rp->p_ctrl_addr, &from) && !vek_same_addr(&rp->p_ipc_addr, &from))
        return;
    rp->hello = 0;
    rp->dead = 0;
    slot_of(rp)->heard_at_ms = steady_now_ms();
}
