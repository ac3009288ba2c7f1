// The process table, endpoints, and the control channel's handlers: bind,
// unbind, the container acknowledgements and the bad-request answer.
#include <climits>
#include <cstring>
#include <unistd.h>

#include "kernel.h"
#include "vekaddr.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("proctable");

kproc_t kproc[NR_SLOTS];
priv_t priv[NR_SYS_PROCS];
priv_t *ppriv_addr[NR_SYS_PROCS];
int kpid;
ipc_t ctrl_ipc;
std::mutex kernel_mutex;

// The system processes that take their slot by name, searched in this order.
const name2nr_t name2nr[12] = {
    {-4, "idle"}, {-3, "clock"}, {-2, "system"}, {-1, "kernel"},
    {0, "pm"},    {1, "fs"},     {2, "rs"},      {6, "ds"},
    {5, "tty"},   {3, "mem"},    {4, "log"},     {7, "init"},
};

namespace {

// The endpoint a bind of slot p gives: the fixed number for a system slot,
// the next generation of the slot's current endpoint for a user slot.
int next_endpoint(const kproc_t *rp, int p)
{
    if (p < FIRST_USER_NR)
        return p;
    int g = (rp->p_endpoint + NR_TASKS) / GEN_SIZE + 1;
    if (g > MAX_GEN)
        g = 1;
    return g * GEN_SIZE + p;
}

// Fills slot p for the BIND in ipc. The IPC address of an earlier binding
// is forgotten, so that its socket cannot speak for the new process.
void fill_slot(int p, ipc_t *ipc)
{
    kproc_t *rp = proc_addr(p);
    const vek_msg_t *m = &ipc->vekmsg;
    rp->p_rts_flags = 0;
    rp->p_lpid = m->spid;
    rp->p_nr = p;
    rp->kseq = 0;
    rp->pseq = 1;
    rp->p_senders = nullptr;
    rp->p_next_sender = nullptr;
    rp->p_getfrom_e = NONE;
    rp->p_sendto_e = NONE;
    rp->p_endpoint = next_endpoint(rp, p);
    std::memset(rp->p_name, 0, VEK_NAME_LEN);
    std::memcpy(rp->p_name, m->mnxmsg.m_u.m_m3.m3ca1, strnlen(m->mnxmsg.m_u.m_m3.m3ca1, VEK_NAME_LEN));
    char name[VEK_NAME_LEN + 1];
    TRACE("Binding pid=%d p_endpoint=%d p_nr=%d p_name=%s \n", rp->p_lpid, rp->p_endpoint,
          rp->p_nr, vek_bounded_text(name, sizeof name, rp->p_name, VEK_NAME_LEN));
    rp->p_ctrl_addr = ipc->addr;
    std::memset(&rp->p_ipc_addr, 0, sizeof rp->p_ipc_addr);
    // A reused slot must not inherit its previous process's silence.
    rp->hello = 0;
    rp->dead = 0;
}

// Answers a process blocked on a slot that is being freed: EBADSRCDST with
// the number of its pending request, sent from the IPC socket to its IPC
// address. Its own pending message goes back when it was sending.
void answer_orphan(kproc_t *waiter, const kproc_t *freed)
{
    ipc_t out{};
    out.socket = ipcs_ipc.socket;
    out.addr = waiter->p_ipc_addr;
    vek_msg_t *m = &out.vekmsg;
    m->code = EBADSRCDST;
    m->seq = waiter->kseq;
    m->p_nr = waiter->p_nr;
    m->p_endpoint = waiter->p_endpoint;
    m->srcdst = freed->p_endpoint;
    if (waiter->p_rts_flags & SENDING)
        m->mnxmsg = waiter->p_message;
    waiter->p_rts_flags = 0;
    waiter->p_next_sender = nullptr;
    TRACE("partner gone: p_nr=%d freed=%d rcode=%d\n", waiter->p_nr, freed->p_nr, EBADSRCDST);
    int rc = svr_send(&out);
    if (rc < 0)
        ERROR_LINE("svr_send rcode=%d", rc);
}

// Removes rp from the sender queue it stands in, if any.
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

// The process number an endpoint gives by the arithmetic alone, in range or
// not; INT_MIN when endpoint + 4 would overflow. Safe for every int.
int endpoint_to_nr(int endpoint)
{
    if (endpoint > INT_MAX - NR_TASKS)
        return INT_MIN;
    return (endpoint + NR_TASKS) % GEN_SIZE - NR_TASKS;
}

// True when p is a process number of the table.
bool nr_in_range(int p)
{
    return p >= -NR_TASKS && p < NR_PROCS;
}

}  // namespace

// Marks every slot free with endpoint = process number (generation 0).
void init_proc_table()
{
    for (int p = -NR_TASKS; p < NR_PROCS; p++) {
        kproc_t *rp = proc_addr(p);
        rp->p_rts_flags = SLOT_FREE;
        rp->p_nr = p;
        rp->p_endpoint = p;
        rp->pseq = 0;
        rp->kseq = 0;
        rp->dead = 0;
        rp->hello = 0;
        rp->p_senders = nullptr;
        rp->p_next_sender = nullptr;
        rp->p_getfrom_e = NONE;
        rp->p_sendto_e = NONE;
    }
}

// Fills the privilege table and its pointer table; nothing reads them.
void init_priv()
{
    TRACE("\n");
    for (int i = 0; i < NR_SYS_PROCS; i++) {
        priv[i].priv_proc_nr = NONE;
        priv[i].priv_id = static_cast<uint16_t>(i);
        ppriv_addr[i] = &priv[i];
    }
}

// The process number of the bound slot that endpoint names, or NONE. The
// generation is not compared. Caller holds the lock.
int check_endpoint(int endpoint)
{
    int p = endpoint_to_nr(endpoint);
    TRACE(" p_nr=%d endpoint=%d \n", p, endpoint);
    if (!nr_in_range(p)) {
        ERROR_LINE("out of range endpoint rcode=%X\n", NONE);
        return NONE;
    }
    if (slot_is_free(proc_addr(p))) {
        ERROR_LINE("invalid (FREE) process slot rcode=%X\n", NONE);
        return NONE;
    }
    TRACE("OK\n");
    return p;
}

// A free process number for the BIND in ipc: a system slot by name, else the
// lowest free user slot; NR_PROCS when there is none.
int get_p_nr(ipc_t *ipc)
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
        ERROR_LINE("System Process slot not FREE: %d\n", NR_PROCS);
        return NR_PROCS;
    }
    for (int p = FIRST_USER_NR; p < NR_PROCS; p++)
        if (slot_is_free(proc_addr(p)))
            return p;
    ERROR_LINE("Process slots FULL: %d\n", NR_PROCS);
    return NR_PROCS;
}

// Serves a control-channel BIND: gives the process a slot and answers
// BIND_ACK, or -2 when no slot is free, or EBADSEQ when seq is not 0.
// Caller holds the lock.
int do_bind(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d seq=%d\n", m->code, m->spid, static_cast<int>(m->seq));
    if (m->seq != 0) {
        m->code = EBADSEQ;
        int rc = svr_send(ipc);
        if (rc < 0) {
            ERROR_LINE("svr_send rcode=%d\n", rc);
            return rc;
        }
        NOTICE("sequence # not zero: seq=%d \n", static_cast<int>(m->seq));
        ERROR_LINE("Bad sequence: code=%d\n", EBADSEQ);
        return EBADSEQ;
    }
    int p = get_p_nr(ipc);
    kproc_t *rp = nullptr;
    if (p == NR_PROCS) {
        m->code = ETABLEFULL;
        NOTICE("Process table full: code=%d\n", ETABLEFULL);
    } else {
        fill_slot(p, ipc);
        rp = proc_addr(p);
        m->code = BIND_ACK;
        m->p_nr = rp->p_nr;
        m->p_endpoint = rp->p_endpoint;
        m->seq = rp->kseq;
        rp->kseq++;
    }
    int rc = svr_send(ipc);
    if (rc < 0) {
        ERROR_LINE("svr_send rcode=%d", rc);
        return rc;
    }
    return 0;
}

// Serves a control-channel UNBIND from the slot's own control socket: frees
// the slot and answers UNBIND_ACK. Caller holds the lock.
int do_unbind(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d p_nr=%d seq=%d\n", m->code, m->spid, m->p_nr, static_cast<int>(m->seq));
    kproc_t *rp = nullptr;
    if (nr_in_range(m->p_nr) &&
        same_addr(proc_addr(m->p_nr)->p_ctrl_addr, ipc->addr))
        rp = proc_addr(m->p_nr);
    int rc = check_registered(rp, ipc);
    if (rc != 0)
        return rc;
    free_slot(rp);
    m->code = UNBIND_ACK;
    rc = svr_send(ipc);
    if (rc < 0) {
        ERROR_LINE("svr_send rcode=%d", rc);
        return rc;
    }
    return 0;
}

// Answers a code the channel does not serve with EBADREQUEST; no slot changes.
int do_badrqst(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d p_nr=%d seq=%d\n", m->code, m->spid, m->p_nr, static_cast<int>(m->seq));
    m->code = EBADREQUEST;
    int rc = svr_send(ipc);
    if (rc < 0) {
        ERROR_LINE("svr_send rcode=%d", rc);
        return rc;
    }
    return EBADREQUEST;
}

// Frees a slot: it leaves the queue it stands in, and every process queued
// to send to it or waiting to receive from it by name (a sendrec caller
// awaiting its reply included) is answered EBADSRCDST instead of waiting
// for a partner that is gone. Caller holds the lock.
void free_slot(kproc_t *rp)
{
    unlink_sender(rp);
    for (kproc_t *sp = rp->p_senders; sp != nullptr;) {
        kproc_t *next = sp->p_next_sender;
        answer_orphan(sp, rp);
        sp = next;
    }
    rp->p_senders = nullptr;
    for (kproc_t &wp : kproc) {
        if (&wp == rp || slot_is_free(&wp) || (wp.p_rts_flags & (SENDING | RECEIVING)) != RECEIVING)
            continue;
        if (wp.p_getfrom_e != ANY && endpoint_to_nr(wp.p_getfrom_e) == rp->p_nr)
            answer_orphan(&wp, rp);
    }
    rp->p_rts_flags = SLOT_FREE;
}

// Resets hello and dead of the bound slot that endpoint names when from is
// its control or IPC address.
void reset_liveness_from(int endpoint, const sockaddr_in *from)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    int p = check_endpoint(endpoint);
    if (p == NONE)
        return;
    kproc_t *rp = proc_addr(p);
    if (!same_addr(rp->p_ctrl_addr, *from) && !same_addr(rp->p_ipc_addr, *from))
        return;
    rp->hello = 0;
    rp->dead = 0;
}

// True when the acknowledgement in ctrl came from the control socket of the
// process it names. A forged one is not served: a COPYOUT_ACK would make
// the control loop wait for a block that never comes.
static bool ack_from_named_process(const ipc_t *ctrl)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    int p = check_endpoint(ctrl->vekmsg.p_endpoint);
    if (p != NONE && same_addr(proc_addr(p)->p_ctrl_addr, ctrl->addr))
        return true;
    ERROR_LINE("acknowledgement not from the control address of endpoint %d: code=%X\n",
               ctrl->vekmsg.p_endpoint, ctrl->vekmsg.code);
    return false;
}

// Serves one control-channel request held in ctrl->vekmsg. The copies wait
// for a block, so they run without the lock.
void ctrl_dispatch(ipc_t *ctrl)
{
    const vek_msg_t *m = &ctrl->vekmsg;
    TRACE("Request: code=%X spid=%d seq=%d\n", m->code, m->spid, static_cast<int>(m->seq));
    switch (m->code) {
    case BIND: {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        do_bind(ctrl);
        break;
    }
    case UNBIND: {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        do_unbind(ctrl);
        break;
    }
    case HELLO_ACK:
        NOTICE("HELLO ACK received\n");
        break;
    case COPYIN_ACK:
        NOTICE("COPYIN ACK received\n");
        if (!ack_from_named_process(ctrl))
            break;
        if (m->mnxmsg.m_type != 0)
            NOTICE("COPYIN ACK ERROR rcode=%d\n", m->mnxmsg.m_type);
        else
            do_copyin(ctrl);
        break;
    case COPYOUT_ACK:
        NOTICE("COPYOUT ACK received\n");
        if (!ack_from_named_process(ctrl))
            break;
        if (m->mnxmsg.m_type != 0)
            NOTICE("COPYOUT ACK ERROR rcode=%d\n", m->mnxmsg.m_type);
        else
            do_copyout(ctrl);
        break;
    default:
        do_badrqst(ctrl);
        break;
    }
}
