// The four request checks at the front of every IPC handler (and, for
// check_registered, of the unbind). A check that fails writes its error line
// and returns the code the request is refused with; the handler adds the
// refusal to its replies.
#include "rendezvous.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekproc");

// Passes when a record is given; otherwise EBADSRCDST.
int check_registered(const kproc_t *rp, const ipc_t *)
{
    if (rp != nullptr) {
        TRACE("OK\n");
        return 0;
    }
    REFUSAL_LINE("process unregistered rcode=%d\n", EBADSRCDST);
    return EBADSRCDST;
}

// Passes when the request carries the expected number, and then moves the
// counters at once: a later refusal of the same request still uses it up.
// Otherwise EBADSEQ, and nothing moves.
int check_sequence(kproc_t *rp, const ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    if (m->seq == rp->pseq) {
        rp->kseq = rp->pseq;
        rp->pseq++;
        TRACE("OK\n");
        return 0;
    }
    TRACE("bad seq # spid=%d seq=%d pseq=%d\n", m->spid, static_cast<int>(m->seq),
          static_cast<int>(rp->pseq));
    REFUSAL_LINE("bad sequence number; rcode=%d\n", EBADSEQ);
    return EBADSEQ;
}

// Passes unless the request names its own caller as the other party (the
// handler has set m_source to the caller's endpoint); rp is not read.
int check_sameproc(const kproc_t *, const ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    if (m->srcdst != m->mnxmsg.m_source) {
        TRACE("OK\n");
        return 0;
    }
    TRACE("source=destination spid=%d srcdst=%d m_source=%d\n", m->spid, m->srcdst,
          m->mnxmsg.m_source);
    REFUSAL_LINE(" source=destination: rcode=%d\n", EBADSRCDST);
    return EBADSRCDST;
}

// Passes when the caller is not blocked (flags 0); otherwise ENOTREADY.
int check_notready(const kproc_t *rp, const ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    if (rp->p_rts_flags == 0) {
        TRACE("OK\n");
        return 0;
    }
    if (!refusal_repeated(vek_log_module_, __func__, __LINE__)) {
        NOTICE("spid=%d p_nr=%d p_rts_flags=%X\n", m->spid, m->p_nr, rp->p_rts_flags);
        ERROR_LINE(" not ready; rcode=%d\n", ENOTREADY);
    }
    return ENOTREADY;
}
