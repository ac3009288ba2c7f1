// The fuzzer's model of the process table. It does not replay the
// rendezvous; it bounds what one request may do: which slots may change,
// which fields of them, and how the sequence counters move. What must hold
// of the table at any time is the kernel's own check (proc_table_sound).
#include "fuzz_invariants.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vek/vekproto.h"

namespace vekfuzz {

namespace {

using slots_t = std::array<bool, NR_SLOTS>;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "INVARIANT BROKEN: ");
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::abort();
}

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) { return vek_same_addr(&a, &b); }

bool has_ipc_addr(const kproc_t &p) { return p.p_ipc_addr.sin_family == AF_INET; }
bool is_free(const kproc_t &p) { return p.p_rts_flags == SLOT_FREE; }

// Process number an endpoint gives by the arithmetic; INT_MIN on overflow.
int nr_of(int ep)
{
    return ep > INT_MAX - NR_TASKS ? INT_MIN : vek_endpoint_nr(ep);
}

// Table index of the bound slot that ep names in table t, or -1.
int bound_index(const kproc_t *t, int ep)
{
    int p = nr_of(ep);
    if (p < -NR_TASKS || p >= NR_PROCS || is_free(t[p + NR_TASKS]))
        return -1;
    // Endpoints are exact: another generation of the slot's names nobody.
    return t[p + NR_TASKS].p_endpoint == ep ? p + NR_TASKS : -1;
}

// What a fresh binding's pending message is: nothing of the slot's previous
// process.
const message kNoMessage{};

// True when a bound slot of t has from as its control address: one control
// socket holds one slot, so a BIND from it is refused.
bool holds_a_slot(const table_t &t, const sockaddr_in &from)
{
    for (const kproc_t &rp : t)
        if (!is_free(rp) && same_addr(rp.p_ctrl_addr, from))
            return true;
    return false;
}

// Table indexes of the queue headed by t[owner].p_senders (valid pointers,
// as the kernel's invariant check found them).
std::array<int, NR_SLOTS + 1> queue_of(const table_t &t, int owner, int *len)
{
    std::array<int, NR_SLOTS + 1> q{};
    *len = 0;
    for (const kproc_t *p = t[owner].p_senders; p != nullptr && *len <= NR_SLOTS;
         p = t[static_cast<size_t>(slot_index(p))].p_next_sender)
        q[(*len)++] = slot_index(p);
    return q;
}

// The slot that a control BIND with this name is given in t, or -1: the
// named system slot when the name is a system name, else the lowest free
// user slot.
int expected_bind_slot(const table_t &t, const char *name)
{
    for (const name2nr_t &row : name2nr) {
        if (std::strncmp(name, row.name, 7) == 0)
            return is_free(t[row.p_nr + NR_TASKS]) ? row.p_nr + NR_TASKS : -1;
    }
    for (int i = FIRST_USER_NR + NR_TASKS; i < NR_SLOTS; i++)
        if (is_free(t[i]))
            return i;
    return -1;
}

// Slots that freeing slot i in t may change: itself, its queue, the slot or
// queue owner that links to it, and processes waiting to receive from it.
slots_t release_set(const table_t &t, int i)
{
    slots_t may{};
    may[i] = true;
    for (int o = 0; o < NR_SLOTS; o++) {
        int len;
        auto q = queue_of(t, o, &len);
        for (int k = 0; k < len; k++) {
            if (o == i)
                may[q[k]] = true;
            if (q[k] == i)
                may[o] = true, may[k > 0 ? q[k - 1] : o] = true;
        }
        const kproc_t &w = t[o];
        if (!is_free(w) && (w.p_rts_flags & (SENDING | RECEIVING)) == RECEIVING &&
            w.p_getfrom_e != ANY && nr_of(w.p_getfrom_e) == i - NR_TASKS)
            may[o] = true;
    }
    return may;
}

// Fields other than the counters, flags, queue links and the message.
bool same_identity(const kproc_t &a, const kproc_t &b)
{
    return a.p_lpid == b.p_lpid && same_addr(a.p_ctrl_addr, b.p_ctrl_addr) &&
           a.p_ipc_addr.sin_family == b.p_ipc_addr.sin_family &&
           same_addr(a.p_ipc_addr, b.p_ipc_addr) && a.p_nr == b.p_nr &&
           a.p_endpoint == b.p_endpoint && std::memcmp(a.p_name, b.p_name, VEK_NAME_LEN) == 0;
}

bool same_slot(const kproc_t &a, const kproc_t &b)
{
    return same_identity(a, b) && a.kseq == b.kseq && a.pseq == b.pseq &&
           a.p_rts_flags == b.p_rts_flags && a.p_senders == b.p_senders &&
           a.p_next_sender == b.p_next_sender &&
           std::memcmp(&a.p_message, &b.p_message, sizeof a.p_message) == 0 &&
           a.p_getfrom_e == b.p_getfrom_e && a.p_sendto_e == b.p_sendto_e;
}

// Every slot outside may is unchanged (liveness counters aside).
void only_these_changed(const table_t &before, const slots_t &may, const char *what)
{
    for (int i = 0; i < NR_SLOTS; i++)
        if (!may[i] && !same_slot(before[i], kproc[i]))
            fail("%s changed slot p_nr=%d, which it does not concern", what, i - NR_TASKS);
}

// A released partner: answered and free to request again, its identity kept.
void released_partners_ok(const table_t &before, int freed)
{
    for (int o = 0; o < NR_SLOTS; o++) {
        if (o == freed || is_free(before[o]))
            continue;
        const kproc_t &w = before[o];
        bool queued = w.p_sendto_e != NONE && (w.p_rts_flags & SENDING) &&
                      nr_of(w.p_sendto_e) == freed - NR_TASKS;
        bool waiting = (w.p_rts_flags & (SENDING | RECEIVING)) == RECEIVING &&
                       w.p_getfrom_e != ANY && nr_of(w.p_getfrom_e) == freed - NR_TASKS;
        if ((queued || waiting) && kproc[o].p_rts_flags != 0)
            fail("p_nr=%d still blocked (flags %X) on freed p_nr=%d", o - NR_TASKS,
                 kproc[o].p_rts_flags, freed - NR_TASKS);
        if (!same_identity(w, kproc[o]) || w.kseq != kproc[o].kseq || w.pseq != kproc[o].pseq)
            fail("freeing p_nr=%d changed the identity or counters of p_nr=%d", freed - NR_TASKS,
                 o - NR_TASKS);
    }
}

// A control BIND: with seq 0, from a socket of the pid in its spid (the
// harness holds every source socket), exactly the expected slot is filled
// as a fresh binding; otherwise nothing changes.
void check_ctrl_bind(const table_t &before, const served_t &s)
{
    slots_t may{};
    int k = s.req.seq == 0 && s.req.spid == kpid && !holds_a_slot(before, s.from)
                ? expected_bind_slot(before, s.req.mnxmsg.m_u.m_m3.m3ca1)
                : -1;
    if (k < 0) {
        only_these_changed(before, may, "refused BIND");
        return;
    }
    may[k] = true;
    only_these_changed(before, may, "BIND");
    const kproc_t &old = before[k], &now = kproc[k];
    int p = k - NR_TASKS;
    int gen = (old.p_endpoint + NR_TASKS) / GEN_SIZE + 1;
    int ep = p < FIRST_USER_NR ? p : (gen > MAX_GEN ? 1 : gen) * GEN_SIZE + p;
    if (now.p_rts_flags != 0 || now.pseq != 1 || now.kseq != 1 || now.p_lpid != s.req.spid ||
        !same_addr(now.p_ctrl_addr, s.from) || has_ipc_addr(now) || now.p_senders != nullptr ||
        now.p_next_sender != nullptr || now.p_getfrom_e != NONE || now.p_sendto_e != NONE ||
        now.p_endpoint != ep || std::memcmp(&now.p_message, &kNoMessage, sizeof kNoMessage) != 0)
        fail("BIND filled p_nr=%d wrongly (flags %X pseq %u kseq %u endpoint %d, want %d)", p,
             now.p_rts_flags, now.pseq, now.kseq, now.p_endpoint, ep);
}

// UNBIND or a death: the slot is freed and its partners released, or (an
// UNBIND from a socket that is not the slot's) nothing changes.
void check_release(const table_t &before, int i, const char *what)
{
    if (i < 0) {
        only_these_changed(before, slots_t{}, what);
        return;
    }
    only_these_changed(before, release_set(before, i), what);
    if (!is_free(kproc[i]))
        fail("%s left p_nr=%d bound", what, i - NR_TASKS);
    if (!same_identity(before[i], kproc[i]))
        fail("%s changed the endpoint, name or addresses of p_nr=%d", what, i - NR_TASKS);
    released_partners_ok(before, i);
}

void check_ctrl(const table_t &before, const served_t &s)
{
    const vek_msg_t &m = s.req;
    if (m.code == BIND) {
        check_ctrl_bind(before, s);
    } else if (m.code == UNBIND) {
        int p = m.p_nr;
        bool own = p >= -NR_TASKS && p < NR_PROCS &&
                   same_addr(before[p + NR_TASKS].p_ctrl_addr, s.from);
        check_release(before, own ? p + NR_TASKS : -1, own ? "UNBIND" : "foreign UNBIND");
    } else {
        only_these_changed(before, slots_t{}, "control datagram");
    }
}

// The caller's counters moved exactly once, by the rule of check_sequence.
void check_counters_moved(const kproc_t &old, const kproc_t &now, uint32_t seq)
{
    if (now.kseq != seq || now.pseq != seq + 1)
        fail("accepted seq %u of p_nr=%d left kseq %u pseq %u", seq, old.p_nr, now.kseq,
             now.pseq);
}

// An IPC request: refused ones (unknown caller, foreign source, wrong
// number) change nothing; an accepted one moves the caller's counters and
// touches only the caller, the other party and their queues.
void check_ipc(const table_t &before, const served_t &s)
{
    const vek_msg_t &m = s.req;
    int c = bound_index(before.data(), m.p_endpoint);
    bool primitive = (m.code >= SEND && m.code <= NOTIFY) || m.code == SENDNB;
    if (c < 0 || (!primitive && m.code != BIND)) {
        only_these_changed(before, slots_t{}, "IPC datagram without a caller");
        return;
    }
    const kproc_t &old = before[c], &now = kproc[c];
    bool from_owner = same_addr(old.p_ipc_addr, s.from) && has_ipc_addr(old);
    bool may_bind = !has_ipc_addr(old) || same_addr(old.p_ipc_addr, s.from);
    if ((primitive && !from_owner) || (!primitive && !may_bind)) {
        only_these_changed(before, slots_t{}, "request from a foreign socket");
        return;
    }
    if (!primitive && m.p_endpoint != old.p_endpoint) {
        // An IPC BIND must name the slot's current generation.
        only_these_changed(before, slots_t{}, "IPC BIND naming an older generation");
        return;
    }
    if (m.seq != old.pseq) {
        only_these_changed(before, slots_t{}, "request with a wrong number");
        return;
    }
    check_counters_moved(old, now, m.seq);
    slots_t may{};
    may[c] = true;
    if (!primitive) {
        only_these_changed(before, may, "IPC BIND");
        bool recorded = old.p_rts_flags != 0 ? same_addr(now.p_ipc_addr, old.p_ipc_addr)
                                             : same_addr(now.p_ipc_addr, s.from);
        if (!recorded)
            fail("IPC BIND of p_nr=%d recorded the wrong address", c - NR_TASKS);
        return;
    }
    int d = bound_index(before.data(), m.srcdst);
    for (int o : {c, d}) {
        if (o < 0)
            continue;
        may[o] = true;
        int len;
        auto q = queue_of(before, o, &len);
        for (int k = 0; k < len; k++)
            may[q[k]] = true;
    }
    only_these_changed(before, may, "IPC request");
    for (int o = 0; o < NR_SLOTS; o++) {
        if (!may[o])
            continue;
        if (!same_identity(before[o], kproc[o]))
            fail("IPC request changed the identity of p_nr=%d", o - NR_TASKS);
        if (o != c && (kproc[o].kseq != before[o].kseq || kproc[o].pseq != before[o].pseq))
            fail("IPC request of p_nr=%d moved the counters of p_nr=%d", c - NR_TASKS,
                 o - NR_TASKS);
        if (o != c && (kproc[o].p_rts_flags & ~before[o].p_rts_flags))
            fail("IPC request of p_nr=%d blocked p_nr=%d", c - NR_TASKS, o - NR_TASKS);
    }
}

}  // namespace

table_t snapshot()
{
    table_t t;
    for (size_t i = 0; i < t.size(); i++)
        t[i] = slots[i].proc;
    return t;
}

// The table's shape is the kernel's own invariant check, the one its
// dispatchers run after every request in this build.
void check_shape()
{
    char why[160];
    if (!proc_table_sound(why, sizeof why))
        fail("%s", why);
}

void check_step(const table_t &before, const served_t &s)
{
    switch (s.step) {
    case step_t::ctrl:
        check_ctrl(before, s);
        break;
    case step_t::ipc:
        check_ipc(before, s);
        break;
    case step_t::death:
        check_release(before, is_free(before[s.slot]) ? -1 : s.slot, "death verdict");
        break;
    case step_t::dump:
        only_these_changed(before, slots_t{}, "table dump");
        break;
    }
    check_shape();
}

}  // namespace vekfuzz
