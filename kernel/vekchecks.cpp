// The four request checks at the front of every IPC handler (and, for
// check_registered, of the unbind). A failing check has already answered the
// requester with the request sent back under its error code.
#include "kernel.h"
#include "vek/veklog.h"

namespace {

// Sends the request in ipc back to its source with code replaced. 0, or the
// send's failure result.
int answer_error(ipc_t *ipc, int code)
{
    ipc->vekmsg.code = code;
    int rc = svr_send(ipc);
    if (rc < 0)
        ERROR_LINE("svr_send rcode=%d", rc);
    return rc;
}

}  // namespace

// Passes when a record is given; otherwise answers EBADSRCDST.
int check_registered(kproc_t *rp, ipc_t *ipc)
{
    if (rp != nullptr) {
        TRACE("OK\n");
        return 0;
    }
    int rc = answer_error(ipc, EBADSRCDST);
    if (rc < 0)
        return rc;
    ERROR_LINE("process unregistered rcode=%d\n", EBADSRCDST);
    return EBADSRCDST;
}

// Passes when the request carries the expected number, and then moves the
// counters at once: a later refusal of the same request still uses it up.
// Otherwise answers EBADSEQ and moves nothing.
int check_sequence(kproc_t *rp, ipc_t *ipc)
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
    int rc = answer_error(ipc, EBADSEQ);
    if (rc < 0)
        return rc;
    ERROR_LINE("bad sequence number; rcode=%d\n", EBADSEQ);
    return EBADSEQ;
}

// Passes unless the request names its own caller as the other party (the
// handler has set m_source to the caller's endpoint); rp is not read.
int check_sameproc(kproc_t *, ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    if (m->srcdst != m->mnxmsg.m_source) {
        TRACE("OK\n");
        return 0;
    }
    TRACE("source=destination spid=%d srcdst=%d m_source=%d\n", m->spid, m->srcdst,
          m->mnxmsg.m_source);
    int rc = answer_error(ipc, EBADSRCDST);
    if (rc < 0)
        return rc;
    ERROR_LINE(" source=destination: rcode=%d\n", EBADSRCDST);
    return EBADSRCDST;
}

// Passes when the caller is not blocked (flags 0); otherwise answers ENOTREADY.
int check_notready(kproc_t *rp, ipc_t *ipc)
{
    const vek_msg_t *m = &ipc->vekmsg;
    if (rp->p_rts_flags == 0) {
        TRACE("OK\n");
        return 0;
    }
    NOTICE("spid=%d p_nr=%d p_rts_flags=%X\n", m->spid, m->p_nr, rp->p_rts_flags);
    int rc = answer_error(ipc, ENOTREADY);
    if (rc < 0)
        return rc;
    ERROR_LINE(" not ready; rcode=%d\n", ENOTREADY);
    return ENOTREADY;
}
