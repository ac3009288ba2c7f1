// The rendezvous: send, receive, sendrec and notify. Each primitive looks
// its parties up, runs the request checks, then either delivers (the partner
// is already waiting) or records the caller as blocked. No handler ever
// waits: a blocked caller is answered later by its partner's request.
// All run on the IPC server thread with the kernel lock held.
#include "kernel.h"
#include "vekaddr.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekproc");

namespace {

// The caller's record for check_registered: its slot only when the request
// came from the slot's recorded IPC address.
kproc_t *caller_record(int p, const ipc_t *ipc)
{
    kproc_t *rp = proc_addr(p);
    return same_addr(rp->p_ipc_addr, ipc->addr) ? rp : nullptr;
}

// True when dst waits for a message from caller: exactly RECEIVING of the
// two bits (a process blocked in a sendrec does not count), from ANY or
// from the caller's recorded endpoint.
bool waiting_for(const kproc_t *dst, const kproc_t *caller)
{
    if ((dst->p_rts_flags & (SENDING | RECEIVING)) != RECEIVING)
        return false;
    return dst->p_getfrom_e == ANY || dst->p_getfrom_e == caller->p_endpoint;
}

// Appends caller at the tail of dst's queue of blocked senders.
void enqueue_sender(kproc_t *dst, kproc_t *caller)
{
    kproc_t **pp = &dst->p_senders;
    while (*pp != nullptr)
        pp = &(*pp)->p_next_sender;
    *pp = caller;
    caller->p_next_sender = nullptr;
}

// Removes sp from dst's queue of blocked senders.
void dequeue_sender(kproc_t *dst, kproc_t *sp)
{
    for (kproc_t **pp = &dst->p_senders; *pp != nullptr; pp = &(*pp)->p_next_sender) {
        if (*pp == sp) {
            *pp = sp->p_next_sender;
            sp->p_next_sender = nullptr;
            return;
        }
    }
}

// Marks the caller blocked sending msg to dst_e and queues it at dst.
void block_sender(kproc_t *caller, kproc_t *dst, int dst_e, const message *msg)
{
    caller->p_rts_flags |= SENDING;
    caller->p_sendto_e = dst_e;
    caller->p_message = *msg;
    enqueue_sender(dst, caller);
}

// Sends msg to dst as RECEIVE_ACK carrying dst's pending request number.
// to_recorded: to dst's IPC address; otherwise back to the request's source.
int deliver(ipc_t *ipc, const kproc_t *dst, const message &msg, bool to_recorded)
{
    vek_msg_t *m = &ipc->vekmsg;
    m->code = RECEIVE_ACK;
    m->seq = dst->kseq;
    if (&msg != &m->mnxmsg)  // a send delivers the request's own message
        m->mnxmsg = msg;
    if (to_recorded)
        ipc->addr = dst->p_ipc_addr;
    TRACE("Minix message m_type=%d\n", msg.m_type);
    return svr_send(ipc);
}

// Sends SEND_ACK to sender's IPC address with its pending request number.
int ack_sender(ipc_t *ipc, const kproc_t *sender)
{
    ipc->vekmsg.code = SEND_ACK;
    ipc->vekmsg.seq = sender->kseq;
    ipc->addr = sender->p_ipc_addr;
    return svr_send(ipc);
}

// Refuses a request whose other party resolves to the caller's own slot
// under another generation of its endpoint: served, it would block the
// caller on itself for good.
int refuse_self(ipc_t *ipc)
{
    ipc->vekmsg.code = EBADSRCDST;
    int rc = svr_send(ipc);
    if (rc < 0) {
        ERROR_LINE("svr_send rcode=%d", rc);
        return rc;
    }
    ERROR_LINE(" source=destination: rcode=%d\n", EBADSRCDST);
    return EBADSRCDST;
}

// Looks an endpoint up; on NONE logs "<what> rcode=27342" and gives null.
kproc_t *lookup(int endpoint, const char *what)
{
    int p = check_endpoint(endpoint);
    if (p == NONE) {
        ERROR_LINE("%s rcode=%d\n", what, NONE);
        return nullptr;
    }
    return proc_addr(p);
}

// The front shared by send, sendrec and notify: caller lookup, its checks,
// m_source, the self test, destination lookup and check. 0 with *caller and
// *dst set, or the result the handler returns.
int send_front(ipc_t *ipc, const char *bad_caller, const char *bad_dst, kproc_t **caller,
               kproc_t **dst)
{
    vek_msg_t *m = &ipc->vekmsg;
    kproc_t *rp = lookup(m->p_endpoint, bad_caller);
    if (rp == nullptr)
        return NONE;
    int rc;
    if ((rc = check_registered(caller_record(rp->p_nr, ipc), ipc)) != 0 ||
        (rc = check_sequence(rp, ipc)) != 0 || (rc = check_notready(rp, ipc)) != 0)
        return rc;
    // The kernel, not the sender, says who sent a message.
    m->mnxmsg.m_source = m->p_endpoint;
    TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n",
          m->code, m->spid, static_cast<int>(m->seq), m->p_nr, m->p_endpoint, m->srcdst,
          m->mnxmsg.m_source, m->mnxmsg.m_type);
    if ((rc = check_sameproc(rp, ipc)) != 0)
        return rc;
    kproc_t *dp = lookup(m->srcdst, bad_dst);
    if (dp == nullptr)
        return NONE;
    if ((rc = check_registered(dp, ipc)) != 0)
        return rc;
    if (dp == rp)
        return refuse_self(ipc);
    *caller = rp;
    *dst = dp;
    return 0;
}

}  // namespace

// Serves SEND: delivers to a destination that waits for the caller (then
// acknowledges the caller), or blocks the caller in the destination's queue.
int vek_mini_send(ipc_t *ipc)
{
    kproc_t *caller = nullptr, *dst = nullptr;
    int rc = send_front(ipc, "Bad source endpoint", "Bad destination endpoint", &caller, &dst);
    if (rc != 0)
        return rc;
    vek_msg_t *m = &ipc->vekmsg;
    if (!waiting_for(dst, caller)) {
        TRACE("Destination is not waiting: p_getfrom_e=%d\n", dst->p_getfrom_e);
        block_sender(caller, dst, m->srcdst, &m->mnxmsg);
        return 0;
    }
    dst->p_rts_flags &= static_cast<uint16_t>(~RECEIVING);
    if ((rc = deliver(ipc, dst, m->mnxmsg, true)) < 0) {
        ERROR_LINE("svr_send to DESTINATION rcode=%d\n", rc);
        return rc;
    }
    if ((rc = ack_sender(ipc, caller)) < 0) {
        ERROR_LINE("svr_send to SENDER rcode=%d\n", rc);
        return rc;
    }
    if (dst->p_rts_flags != 0) {
        ERROR_LINE("DESTINATION flags = %X\n", dst->p_rts_flags);
        return dst->p_rts_flags;
    }
    return 0;
}

// Serves RECEIVE: takes the first accepted sender from the caller's queue
// (acknowledging a plain sender), or blocks the caller waiting.
int vek_mini_receive(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d\n", m->code,
          m->spid, static_cast<int>(m->seq), m->p_nr, m->p_endpoint, m->srcdst,
          m->mnxmsg.m_source);
    kproc_t *rp = lookup(m->p_endpoint, "Bad receiver endpoint");
    if (rp == nullptr)
        return NONE;
    int rc;
    if ((rc = check_registered(caller_record(rp->p_nr, ipc), ipc)) != 0 ||
        (rc = check_sequence(rp, ipc)) != 0)
        return rc;
    m->mnxmsg.m_source = m->p_endpoint;
    if ((rc = check_sameproc(rp, ipc)) != 0 || (rc = check_notready(rp, ipc)) != 0)
        return rc;
    int src_e = m->srcdst;
    TRACE("src_e=%d\n", src_e);
    int src_p = ANY;
    if (src_e != ANY) {
        kproc_t *sp = lookup(src_e, "Bad source endpoint");
        if (sp == nullptr)
            return NONE;
        if ((rc = check_registered(sp, ipc)) != 0)
            return rc;
        if (sp == rp)
            return refuse_self(ipc);
        src_p = sp->p_nr;
    }
    kproc_t *sender = rp->p_senders;
    while (sender != nullptr && src_p != ANY && sender->p_nr != src_p)
        sender = sender->p_next_sender;
    if (sender == nullptr) {
        TRACE("Sender not waiting: src_p=%d\n", src_p);
        rp->p_rts_flags |= RECEIVING;
        rp->p_getfrom_e = src_e;
        return 0;
    }
    TRACE("Sender waiting: src_p=%d\n", src_p);
    // The RECEIVE came from the receiver's recorded address: answer it there.
    if ((rc = deliver(ipc, rp, sender->p_message, false)) < 0) {
        ERROR_LINE("svr_send to RECEIVER rcode=%d\n", rc);
        return rc;
    }
    sender->p_rts_flags &= static_cast<uint16_t>(~SENDING);
    dequeue_sender(rp, sender);
    // A sendrec caller now waits for its reply and gets no acknowledgement.
    if (sender->p_rts_flags == 0 && (rc = ack_sender(ipc, sender)) < 0) {
        ERROR_LINE("svr_send to SENDER rcode=%d\n", rc);
        return rc;
    }
    return 0;
}

// Serves SENDREC: a send whose caller then waits for the destination's
// reply; its one answer is the RECEIVE_ACK with that reply.
int vek_mini_sendrec(ipc_t *ipc)
{
    kproc_t *caller = nullptr, *dst = nullptr;
    const char *bad = "Bad source/destination endpoint";
    int rc = send_front(ipc, bad, bad, &caller, &dst);
    if (rc != 0)
        return rc;
    vek_msg_t *m = &ipc->vekmsg;
    if (!waiting_for(dst, caller)) {
        TRACE("Destination is not waiting: p_getfrom_e=%d\n", dst->p_getfrom_e);
        caller->p_rts_flags |= RECEIVING;
        caller->p_getfrom_e = m->srcdst;
        block_sender(caller, dst, m->srcdst, &m->mnxmsg);
        return 0;
    }
    TRACE("Destination is waiting: p_getfrom_e=%d\n", dst->p_getfrom_e);
    caller->p_rts_flags |= RECEIVING;
    caller->p_getfrom_e = m->srcdst;
    dst->p_rts_flags &= static_cast<uint16_t>(~RECEIVING);
    char name[VEK_NAME_LEN + 1];
    TRACE("sending message to %s\n", vek_bounded_text(name, sizeof name, dst->p_name, VEK_NAME_LEN));
    if ((rc = deliver(ipc, dst, m->mnxmsg, true)) < 0) {
        ERROR_LINE("svr_send rcode=%d\n", rc);
        return rc;
    }
    if (dst->p_rts_flags != 0)
        NOTICE("DESTINATION flags = %X\n", dst->p_rts_flags);
    return 0;
}

// Serves NOTIFY: delivers a notification to a destination that waits for
// the notifier, or drops it. The notifier never blocks and gets no answer.
int vek_mini_notify(ipc_t *ipc)
{
    kproc_t *caller = nullptr, *dst = nullptr;
    int rc = send_front(ipc, "Bad sender endpoint", "Bad destination endpoint", &caller, &dst);
    if (rc != 0)
        return rc;
    if (!waiting_for(dst, caller)) {
        TRACE("Destination NOT waiting: p_getfrom_e=%d src_p=%d\n", dst->p_getfrom_e, caller->p_nr);
        return 0;
    }
    TRACE("Destination waiting: p_getfrom_e=%d\n", dst->p_getfrom_e);
    dst->p_rts_flags &= static_cast<uint16_t>(~RECEIVING);
    message note = ipc->vekmsg.mnxmsg;
    note.m_source = caller->p_endpoint;
    note.m_type = NOTIFY_MESSAGE | (caller->p_nr + NR_TASKS);
    note.m_u.m_m2.m2l2 = get_uptime();
    if ((rc = deliver(ipc, dst, note, true)) < 0) {
        ERROR_LINE("svr_send rcode=%d\n", rc);
        return rc;
    }
    return 0;
}
