// The four request checks at the front of every IPC handler (and, for
// check_registered, of the unbind). A failing check has already answered the
// requester with the request sent back under its error code.
#include "kernel.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekchecks");

namespace {

// Refuses the request in ipc: sends it back to its source with code in
// place of its own, then writes the check's error line (message, with the
// code) under the check's name. The code, or the send's failure result.
int refuse(ipc_t *ipc, int code, const char *check, const char *message)
{
    ipc->vekmsg.code = code;
    int rc = svr_send(ipc);
    if (rc < 0) {
        vek_log_error(vek_log_module_, check, __LINE__, "svr_send rcode=%d", rc);
        return rc;
    }
    vek_log_error(vek_log_module_, check, __LINE__, message, code);
    return code;
}

}  // namespace

// Passes when a record is given; otherwise answers EBADSRCDST.
int check_registered(kproc_t *rp, ipc_t *ipc)
{
    if (rp != nullptr) {
        TRACE("OK\n");
        return 0;
    }
    return refuse(ipc, EBADSRCDST, __func__, "process unregistered rcode=%d\n");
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
    return refuse(ipc, EBADSEQ, __func__, "bad sequence number; rcode=%d\n");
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
    return refuse(ipc, EBADSRCDST, __func__, " source=destination: rcode=%d\n");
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
    return refuse(ipc, ENOTREADY, __func__, " not ready; rcode=%d\n");
}
