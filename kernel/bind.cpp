// Binding, both halves: the control-channel BIND gives a process a slot and
// an endpoint and records its control socket; the IPC-channel BIND records
// its IPC socket. UNBIND gives the slot back. Callers hold the lock.
#include <chrono>
#include <cstring>

#include <unistd.h>

#include "binding.h"
#include "rendezvous.h"
#include "vekbinders.h"
#include "vekoptions.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

namespace {

using bind_clock = std::chrono::steady_clock;

// How long a control-channel bind waits for its IPC half: twice the time the
// call library waits for each answer, so a process that got its BIND_ACK
// has bound its IPC socket long before.
constexpr auto BIND_COMPLETE = std::chrono::milliseconds(VEK_BIND_COMPLETE_MS);

// Fills slot p for the BIND in ipc. The IPC address of an earlier binding
// is forgotten, so that its socket cannot speak for the new process.
void fill_slot(int p, const ipc_t *ipc)
{
    kproc_t *rp = proc_addr(p);
    const vek_msg_t *m = &ipc->vekmsg;
    // A reused slot must not inherit its previous process's silence, queue
    // or partners.
    reset_slot(rp, p);
    rp->p_rts_flags = 0;
    rp->p_lpid = m->spid;
    rp->pseq = 1;
    int32_t next = vek_next_endpoint(rp->p_endpoint, p);
    if (p >= FIRST_USER_NR && vek_endpoint_gen(next) < vek_endpoint_gen(rp->p_endpoint)) {
        rp->p_laps++;
        ERROR_AT("do_bind", __LINE__,
                 "endpoints of p_nr=%d start again at generation 1: lap %u\n", p, rp->p_laps);
    }
    rp->p_endpoint = next;
    if (p >= FIRST_USER_NR)
        slot_of(rp)->generation = slot_generation_t{true, generation_clock_ms()};
    std::memset(rp->p_name, 0, VEK_NAME_LEN);
    std::memcpy(rp->p_name, m->mnxmsg.m_u.m_m3.m3ca1, strnlen(m->mnxmsg.m_u.m_m3.m3ca1, VEK_NAME_LEN));
    char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    TRACE_AT("do_bind", __LINE__, "Binding pid=%d p_endpoint=%d p_nr=%d p_name=%s \n", rp->p_lpid,
             rp->p_endpoint, rp->p_nr, vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    rp->p_ctrl_addr = ipc->addr;
    std::memset(&rp->p_ipc_addr, 0, sizeof rp->p_ipc_addr);
    // Nothing of the previous process's pending message reaches the new one
    // (the dump's COPYOUT carries a copy of it).
    std::memset(&rp->p_message, 0, sizeof rp->p_message);
    slot_of(rp)->ipc_bind = slot_ipc_bind_t{true, bind_clock::now() + BIND_COMPLETE};
}

// The slot for a BIND from a verified binder, or NR_PROCS: none when its
// control socket already holds a slot (one socket, one slot) or its user
// holds its limit of user slots.
int slot_for(const ipc_t *ipc, const binder_t &binder)
{
    if (const kproc_t *held = slot_of_ctrl_addr(ipc->addr)) {
        REFUSAL_AT("do_bind", "control socket already holds p_nr=%d: %d\n", held->p_nr,
                   ETABLEFULL);
        return NR_PROCS;
    }
    int p = get_p_nr(ipc);
    if (p != NR_PROCS && p < FIRST_USER_NR && !may_bind_system_names(binder.uid)) {
        char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
        REFUSAL_AT("do_bind", "system name %s refused to user %u: %d\n",
                   vek_bounded_text(name, sizeof name, ipc->vekmsg.mnxmsg.m_u.m_m3.m3ca1,
                                    VEK_NAME_LEN),
                   static_cast<unsigned>(binder.uid), ETABLEFULL);
        return NR_PROCS;
    }
    if (p != NR_PROCS && p >= FIRST_USER_NR && user_at_slot_limit(binder.uid)) {
        REFUSAL_AT("do_bind", "user %u holds its limit of %d user slots: %d\n",
                   static_cast<unsigned>(binder.uid), kernel_options.max_slots_per_user, ETABLEFULL);
        return NR_PROCS;
    }
    return p;
}

// A process that binds again under the pid of a bound slot has run a new
// program: if it no longer holds that slot's control socket (an execve the
// runtime did not see closed its sockets), the slot is freed as for a death,
// and what that owes is added to out.
void end_bindings_left_by_exec(pid_t pid, replies_t &out)
{
    for (kproc_t &rp : kproc)
        if (!slot_is_free(&rp) && rp.p_lpid == pid && binder_lost_socket(&rp))
            out.append(declare_dead(&rp, vek_log_module_, "do_bind"));
}

// True once the slot's current binding has recorded an IPC address (the
// control-channel bind clears it).
bool has_ipc_addr(const kproc_t *rp)
{
    return rp->p_ipc_addr.sin_family == AF_INET;
}

}  // namespace

namespace {

// The lap the slot's next endpoint belongs to: one more than its own when
// its generations are about to start again.
uint32_t next_lap(const kproc_t *rp)
{
    return rp->p_laps + (vek_endpoint_gen(rp->p_endpoint) >= MAX_GEN ? 1 : 0);
}

}  // namespace

// A free process number for the BIND in ipc: a system slot by name, else the
// lowest free user slot of the lowest next lap; NR_PROCS when there is none.
// A slot whose generations would start again is passed over while another
// slot is free in the current lap, so that no endpoint repeats before every
// user slot has gone through all its generations (about 5.5 million binds).
// A slot whose generation began less than GENERATION_FLOOR_MS ago is passed
// over too: a single slot recycled as fast as the kernel binds would
// otherwise run through its generations well within an hour.
int get_p_nr(const ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d p_nr=%d seq=%d\n", m->code, m->spid, m->p_nr, static_cast<int>(m->seq));
    const char *name = m->mnxmsg.m_u.m_m3.m3ca1;
    for (const name2nr_t &row : name2nr) {
        if (strncmp(name, row.name, 7) != 0)
            continue;
        TRACE("find system process %s p_nr=%d\n", row.name, row.p_nr);
        if (slot_is_free(proc_addr(row.p_nr)))
            return row.p_nr;
        REFUSAL_LINE("System Process slot not FREE: %d\n", NR_PROCS);
        return NR_PROCS;
    }
    int best = NR_PROCS;
    bool resting = false;
    for (int p = FIRST_USER_NR; p < NR_PROCS; p++) {
        if (!slot_is_free(proc_addr(p)))
            continue;
        if (slot_in_generation_floor(proc_addr(p))) {
            resting = true;
            continue;
        }
        if (best == NR_PROCS || next_lap(proc_addr(p)) < next_lap(proc_addr(best)))
            best = p;
    }
    if (best == NR_PROCS && resting)
        REFUSAL_LINE("every free slot began its generation less than %d ms ago: %d\n",
                     GENERATION_FLOOR_MS, NR_PROCS);
    else if (best == NR_PROCS)
        REFUSAL_LINE("Process slots FULL: %d\n", NR_PROCS);
    return best;
}

// Serves a control-channel BIND: a slot and BIND_ACK; EBADSEQ when seq is
// not 0; EBADSRCDST when the sending socket is not the named pid's; -2 when
// no slot is free, the socket holds one already or its user its limit.
replies_t do_bind(ipc_t *ipc)
{
    replies_t out;
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d seq=%d\n", m->code, m->spid, static_cast<int>(m->seq));
    if (m->seq != 0) {
        if (!refusal_repeated(vek_log_module_, __func__, __LINE__)) {
            NOTICE("sequence # not zero: seq=%d \n", static_cast<int>(m->seq));
            ERROR_LINE("Bad sequence: code=%d\n", EBADSEQ);
        }
        out.answer(ipc, EBADSEQ);
        return out;
    }
    binder_t binder{};
    int pidfd = -1;
    if (int rc = check_ctrl_binder(ipc, &binder, &pidfd); rc != 0) {
        out.answer(ipc, rc);
        return out;
    }
    end_bindings_left_by_exec(binder.pid, out);
    int p = slot_for(ipc, binder);
    if (p == NR_PROCS) {
        if (pidfd >= 0)
            close(pidfd);
        if (!refusal_repeated(vek_log_module_, __func__, __LINE__))
            NOTICE("Process table full: code=%d\n", ETABLEFULL);
        out.answer(ipc, ETABLEFULL);
        return out;
    }
    fill_slot(p, ipc);
    kproc_t *rp = proc_addr(p);
    record_binder(rp, binder, pidfd);
    m->p_nr = rp->p_nr;
    m->p_endpoint = rp->p_endpoint;
    m->seq = rp->kseq;
    rp->kseq++;
    out.answer(ipc, BIND_ACK);
    return out;
}

// Serves a control-channel UNBIND from the slot's own control socket: frees
// the slot (answering whoever waited on it) and answers UNBIND_ACK.
replies_t do_unbind(ipc_t *ipc)
{
    replies_t out;
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d p_nr=%d seq=%d\n", m->code, m->spid, m->p_nr, static_cast<int>(m->seq));
    kproc_t *rp = nullptr;
    if (m->p_nr >= -NR_TASKS && m->p_nr < NR_PROCS &&
        vek_same_addr(&proc_addr(m->p_nr)->p_ctrl_addr, &ipc->addr))
        rp = proc_addr(m->p_nr);
    if (int rc = check_registered(rp, ipc); rc != 0) {
        out.answer(ipc, rc);
        return out;
    }
    release_slot(rp, out);
    out.answer(ipc, UNBIND_ACK);
    return out;
}

// Records the IPC address of a process bound on the control channel and
// answers BIND_ACK. The first IPC BIND of a binding is accepted only from a
// socket of the control BIND's user and process; once the address is
// recorded, only that address may bind again: otherwise any socket could
// name the endpoint, guess the sequence number and take the process's
// messages. One that names nobody is refused EBADSRCDST.
replies_t ipc_bind(ipc_t *ipc)
{
    // This half is served by the IPC server thread, and its lines say so.
    const char *const ipc_module = "vekipcsvr";
    replies_t out;
    vek_msg_t *m = &ipc->vekmsg;
    vek_log_trace(ipc_module, __func__, __LINE__, "code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d\n",
                  m->code, m->spid, static_cast<int>(m->seq), m->p_nr, m->p_endpoint);
    int p = check_endpoint(m->p_endpoint);
    if (p == NONE) {
        REFUSAL_IN(ipc_module, __func__, "Bad endpoint rcode=%d\n", NONE);
        out.answer(ipc, EBADSRCDST);
        return out;
    }
    kproc_t *rp = proc_addr(p);
    bool foreign = has_ipc_addr(rp) ? !vek_same_addr(&rp->p_ipc_addr, &ipc->addr)
                                    : !check_ipc_binder(rp, ipc->addr, ipc->svr_addr, m->srcdst);
    const kproc_t *caller = foreign ? nullptr : rp;
    int rc;
    if ((rc = check_registered(caller, ipc)) != 0 || (rc = check_sequence(rp, ipc)) != 0 ||
        (rc = check_notready(rp, ipc)) != 0) {
        out.answer(ipc, rc);
        return out;
    }
    char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    vek_log_trace(ipc_module, __func__, __LINE__,
                  "IPC Binding pid=%d p_endpoint=%d p_nr=%d p_name=%s \n", rp->p_lpid,
                  rp->p_endpoint, rp->p_nr,
                  vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    rp->p_ipc_addr = ipc->addr;
    slot_of(rp)->ipc_bind.pending = false;
    rp->hello = 0;  // the dispatcher's reset could not know this address yet
    rp->dead = 0;
    m->p_nr = SYSTEM;
    m->p_endpoint = rp->p_endpoint;
    m->seq = rp->kseq;
    out.answer(ipc, BIND_ACK);
    return out;
}

// A process whose bind timed out in the call library (its BIND_ACK came
// late) runs unbound and never sends the IPC half: its slot would stay bound
// until the liveness passes declare it dead. It is freed here instead, as an
// unbind would free it, and what that owes is added to out.
int reclaim_unfinished_binds(replies_t &out)
{
    const auto now = bind_clock::now();
    int wait_ms = -1;
    for (kproc_t &rp : kproc) {
        slot_ipc_bind_t &bind = slot_of(&rp)->ipc_bind;
        if (!bind.pending)
            continue;
        if (bind.due > now) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(bind.due - now).count();
            if (wait_ms < 0 || left < wait_ms)
                wait_ms = static_cast<int>(left);
            continue;
        }
        ERROR_LINE("bind of p_nr=%d not completed within %d ms: slot freed\n", rp.p_nr,
                   static_cast<int>(BIND_COMPLETE.count()));
        release_slot(&rp, out);
    }
    return wait_ms;
}
