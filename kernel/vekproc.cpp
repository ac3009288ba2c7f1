// The rendezvous: send, receive, sendrec and notify. Each primitive looks
// its parties up, runs the request checks, then either delivers (the partner
// is already waiting) or records the caller as blocked, and returns the
// datagrams that this owes. No primitive sends or waits: a blocked caller is
// answered later, by its partner's request. The caller holds the lock.
#include <cassert>

#include "rendezvous.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekproc");

namespace {

// The caller's record for check_registered: its slot only when the request
// came from the slot's recorded IPC address.
kproc_t *caller_record(kproc_t *rp, const ipc_t *ipc)
{
    return vek_same_addr(&rp->p_ipc_addr, &ipc->addr) ? rp : nullptr;
}

// True when dst waits for a message from caller: exactly RECEIVING of the
// two bits (a process blocked in a sendrec does not count), from ANY or
// from the caller's recorded endpoint. A sendrec caller awaiting its reply
// waits for its partner only, so a message from the partner is the reply.
bool waiting_for(const kproc_t *dst, const kproc_t *caller)
{
    if ((dst->p_rts_flags & (SENDING | RECEIVING)) != RECEIVING)
        return false;
    return dst->p_getfrom_e == ANY || dst->p_getfrom_e == caller->p_endpoint;
}

// Marks the caller blocked sending msg to dst_e and appends it at the tail
// of dst's queue of blocked senders.
void block_sender(kproc_t *caller, kproc_t *dst, int dst_e, const message &msg)
{
    caller->p_rts_flags |= SENDING;
    caller->p_sendto_e = dst_e;
    caller->p_message = msg;
    kproc_t **pp = &dst->p_senders;
    while (*pp != nullptr)
        pp = &(*pp)->p_next_sender;
    *pp = caller;
    caller->p_next_sender = nullptr;
}

// The request in ipc rewritten as one of the datagrams it owes: code, the
// recipient's pending request number, and the message delivered, to the
// recipient's IPC address on the request's socket.
void owe(replies_t &out, const ipc_t *ipc, int code, const kproc_t *to, const message &msg)
{
    vek_msg_t m = ipc->vekmsg;
    m.code = code;
    m.seq = to->kseq;
    m.mnxmsg = msg;
    out.add(ipc->socket, to->p_ipc_addr, m);
}

// Adds the delivery of msg to dst: RECEIVE_ACK with dst's pending request
// number.
void deliver(replies_t &out, const ipc_t *ipc, const kproc_t *dst, const message &msg)
{
    owe(out, ipc, RECEIVE_ACK, dst, msg);
}

// Adds SEND_ACK for sender, whose message msg has just been delivered: the
// delivery's datagram with sender's pending request number, to sender.
void ack_sender(replies_t &out, const ipc_t *ipc, const kproc_t *sender, const message &msg)
{
    owe(out, ipc, SEND_ACK, sender, msg);
}

// True (with the refusal added) when a check gave a code.
bool refused(replies_t &out, const ipc_t *ipc, int rc)
{
    if (rc == 0)
        return false;
    out.answer(ipc, rc);
    return true;
}

// Looks an endpoint up for the primitive func. One that names nobody (a
// free slot, another generation, NONE, ANY, out of range) writes the error
// line "<what> rcode=27342" and the request is refused EBADSRCDST at once,
// to its source: nobody waits for a partner that does not exist. Null then.
kproc_t *lookup(replies_t &out, const ipc_t *ipc, int endpoint, const char *func,
                const char *what)
{
    int p = check_endpoint(endpoint);
    if (p != NONE)
        return proc_addr(p);
    REFUSAL_AT(func, "%s rcode=%d\n", what, NONE);
    out.answer(ipc, EBADSRCDST);
    return nullptr;
}

// The notification that notifier n sends: its endpoint, 0x1000 plus its
// table index, the uptime at delivery; the rest of the body from base.
message notification(const kproc_t *n, const message &base)
{
    message note = base;
    note.m_source = n->p_endpoint;
    note.m_type = NOTIFY_MESSAGE | (n->p_nr + NR_TASKS);
    note.m_u.m_m2.m2l2 = get_uptime();
    return note;
}

// The notifier whose pending notification a receive from src_p (a process
// number, or ANY) takes, lowest table index first; null when none is.
kproc_t *pending_notifier(const kproc_t *rp, int src_p)
{
    if (src_p != ANY)
        return rp->p_notify_pending.test(static_cast<size_t>(src_p + NR_TASKS)) ? proc_addr(src_p)
                                                                                : nullptr;
    if (rp->p_notify_pending.none())  // the usual case: no scan of every slot
        return nullptr;
    for (size_t i = 0; i < rp->p_notify_pending.size(); i++)
        if (rp->p_notify_pending.test(i))
            return &kproc[i];
    return nullptr;
}

// The parties of a send, sendrec or notify.
struct parties_t {
    kproc_t *caller = nullptr;
    kproc_t *dst = nullptr;
};

// The front shared by send, sendrec and notify: caller lookup, its checks,
// m_source, the self test, destination lookup and check. The parties, or
// nulls when the request ends here (a refusal is then in out).
parties_t send_front(ipc_t *ipc, replies_t &out, const char *func, const char *bad_caller,
                     const char *bad_dst)
{
    vek_msg_t *m = &ipc->vekmsg;
    kproc_t *rp = lookup(out, ipc, m->p_endpoint, func, bad_caller);
    if (rp == nullptr)
        return {};
    if (refused(out, ipc, check_registered(caller_record(rp, ipc), ipc)) ||
        refused(out, ipc, check_sequence(rp, ipc)) || refused(out, ipc, check_notready(rp, ipc)))
        return {};
    // The kernel, not the sender, says who sent a message.
    m->mnxmsg.m_source = rp->p_endpoint;
    TRACE_AT(func, __LINE__,
             "code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d m_type=%d\n",
             m->code, m->spid, static_cast<int>(m->seq), m->p_nr, m->p_endpoint, m->srcdst,
             m->mnxmsg.m_source, m->mnxmsg.m_type);
    if (refused(out, ipc, check_sameproc(rp, ipc)))
        return {};
    // Endpoints are exact, so the destination is never the caller under
    // another generation: check_sameproc has refused the caller's own.
    kproc_t *dp = lookup(out, ipc, m->srcdst, func, bad_dst);
    if (dp == nullptr || refused(out, ipc, check_registered(dp, ipc)))
        return {};
    return {rp, dp};
}

}  // namespace

// SEND: delivers to a destination that waits for the caller and
// acknowledges the caller, or blocks the caller in the destination's queue.
replies_t vek_mini_send(ipc_t *ipc)
{
    replies_t out;
    parties_t p = send_front(ipc, out, __func__, "Bad source endpoint", "Bad destination endpoint");
    if (p.caller == nullptr)
        return out;
    vek_msg_t *m = &ipc->vekmsg;
    if (!deliver_if_waiting(out, ipc, p.dst, p.caller, m->mnxmsg)) {
        block_sender(p.caller, p.dst, m->srcdst, m->mnxmsg);
        return out;
    }
    TRACE("Minix message m_type=%d\n", m->mnxmsg.m_type);
    ack_sender(out, ipc, p.caller, m->mnxmsg);
    if (p.dst->p_rts_flags != 0)
        ERROR_LINE("DESTINATION flags = %X\n", p.dst->p_rts_flags);
    // A destination that waited was only RECEIVING: it is ready now.
    assert(p.dst->p_rts_flags == 0);
    return out;
}

// SENDNB: a send that never blocks, the way servers and the kernel's tasks
// answer. Delivered and acknowledged when the destination waits for the
// caller at this moment; otherwise refused ENOTREADY and dropped, so a
// caller that does not wait for its answer cannot hold the server up.
replies_t vek_mini_sendnb(ipc_t *ipc)
{
    replies_t out;
    parties_t p = send_front(ipc, out, __func__, "Bad source endpoint", "Bad destination endpoint");
    if (p.caller == nullptr)
        return out;  // refused: a party that names nobody is refused at once
    if (!deliver_if_waiting(out, ipc, p.dst, p.caller, ipc->vekmsg.mnxmsg)) {
        REFUSAL_LINE("destination not waiting: p_getfrom_e=%d rcode=%d\n", p.dst->p_getfrom_e,
                     ENOTREADY);
        out.answer(ipc, ENOTREADY);
        return out;
    }
    ack_sender(out, ipc, p.caller, ipc->vekmsg.mnxmsg);
    return out;
}

// RECEIVE: takes the first accepted sender from the caller's queue (and
// acknowledges a plain sender), or blocks the caller waiting.
replies_t vek_mini_receive(ipc_t *ipc)
{
    replies_t out;
    vek_msg_t *m = &ipc->vekmsg;
    TRACE("code=%X spid=%d seq=%d p_nr=%d p_endpoint=%d srcdst=%d m_source=%d\n", m->code,
          m->spid, static_cast<int>(m->seq), m->p_nr, m->p_endpoint, m->srcdst,
          m->mnxmsg.m_source);
    kproc_t *rp = lookup(out, ipc, m->p_endpoint, __func__, "Bad receiver endpoint");
    if (rp == nullptr || refused(out, ipc, check_registered(caller_record(rp, ipc), ipc)) ||
        refused(out, ipc, check_sequence(rp, ipc)))
        return out;
    m->mnxmsg.m_source = rp->p_endpoint;
    if (refused(out, ipc, check_sameproc(rp, ipc)) || refused(out, ipc, check_notready(rp, ipc)))
        return out;
    int src_e = m->srcdst;
    TRACE("src_e=%d\n", src_e);
    int src_p = ANY;
    if (src_e != ANY) {
        kproc_t *sp = lookup(out, ipc, src_e, __func__, "Bad source endpoint");
        if (sp == nullptr || refused(out, ipc, check_registered(sp, ipc)))
            return out;
        src_p = sp->p_nr;
    }
    kproc_t *sender = rp->p_senders;
    while (sender != nullptr && src_p != ANY && sender->p_nr != src_p)
        sender = sender->p_next_sender;
    // When both wait, a pending notification and a queued sender take
    // turns: no stream of senders keeps a notification from the receiver
    // (the clock's to the system task, for one), and no stream of
    // notifications keeps a sender waiting (pm's callers under a flood).
    kproc_t *n = pending_notifier(rp, src_p);
    if (n != nullptr && (sender == nullptr || !rp->p_sender_owed)) {
        TRACE("Notification pending: src_p=%d\n", n->p_nr);
        rp->p_notify_pending.reset(static_cast<size_t>(n->p_nr + NR_TASKS));
        rp->p_sender_owed = sender != nullptr;
        deliver(out, ipc, rp, notification(n, message{}));
        return out;
    }
    if (sender == nullptr) {
        TRACE("Sender not waiting: src_p=%d\n", src_p);
        rp->p_rts_flags |= RECEIVING;
        rp->p_getfrom_e = src_e;
        return out;
    }
    TRACE("Sender waiting: src_p=%d\n", src_p);
    rp->p_sender_owed = false;
    deliver(out, ipc, rp, sender->p_message);
    sender->p_rts_flags &= static_cast<uint16_t>(~SENDING);
    unlink_sender(sender);
    // A sendrec caller now waits for its reply and gets no acknowledgement.
    if (sender->p_rts_flags == 0)
        ack_sender(out, ipc, sender, sender->p_message);
    return out;
}

// The one rendezvous rule: see kernel.h.
bool deliver_if_waiting(replies_t &out, const ipc_t *req, kproc_t *dst, const kproc_t *sender,
                        const message &msg)
{
    if (!waiting_for(dst, sender))
        return false;
    dst->p_rts_flags &= static_cast<uint16_t>(~(RECEIVING | REPLY_WAIT));
    deliver(out, req, dst, msg);
    return true;
}

// SENDREC: a send whose caller then waits for the destination's reply; its
// one answer is the RECEIVE_ACK with that reply.
replies_t vek_mini_sendrec(ipc_t *ipc)
{
    replies_t out;
    const char *bad = "Bad source/destination endpoint";
    parties_t p = send_front(ipc, out, __func__, bad, bad);
    if (p.caller == nullptr)
        return out;
    vek_msg_t *m = &ipc->vekmsg;
    p.caller->p_rts_flags |= RECEIVING | REPLY_WAIT;
    p.caller->p_getfrom_e = m->srcdst;
    int getfrom = p.dst->p_getfrom_e;
    if (!deliver_if_waiting(out, ipc, p.dst, p.caller, m->mnxmsg)) {
        TRACE("Destination is not waiting: p_getfrom_e=%d\n", getfrom);
        block_sender(p.caller, p.dst, m->srcdst, m->mnxmsg);
        return out;
    }
    TRACE("Destination is waiting: p_getfrom_e=%d\n", getfrom);
    char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    TRACE("sending message to %s\n", vek_bounded_text(name, sizeof name, p.dst->p_name, VEK_NAME_LEN));
    TRACE("Minix message m_type=%d\n", m->mnxmsg.m_type);
    if (p.dst->p_rts_flags != 0)
        NOTICE("DESTINATION flags = %X\n", p.dst->p_rts_flags);
    // A destination that waited was only RECEIVING: it is ready now.
    assert(p.dst->p_rts_flags == 0);
    return out;
}

// NOTIFY: delivers a notification to a destination that waits for the
// notifier (not for a sendrec's reply: that takes only a message), or keeps
// it pending (one bit per notifier: repeated
// notifications before the destination's next receive are one) until the
// destination's next receive that accepts the notifier. The notifier never
// blocks and gets no answer.
replies_t vek_mini_notify(ipc_t *ipc)
{
    replies_t out;
    parties_t p = send_front(ipc, out, __func__, "Bad sender endpoint", "Bad destination endpoint");
    if (p.caller == nullptr)
        return out;
    if (!waiting_for(p.dst, p.caller) || (p.dst->p_rts_flags & REPLY_WAIT)) {
        TRACE("Destination NOT waiting: p_getfrom_e=%d src_p=%d\n", p.dst->p_getfrom_e,
              p.caller->p_nr);
        p.dst->p_notify_pending.set(static_cast<size_t>(p.caller->p_nr + NR_TASKS));
        return out;
    }
    TRACE("Destination waiting: p_getfrom_e=%d\n", p.dst->p_getfrom_e);
    p.dst->p_rts_flags &= static_cast<uint16_t>(~RECEIVING);
    deliver(out, ipc, p.dst, notification(p.caller, ipc->vekmsg.mnxmsg));
    return out;
}
