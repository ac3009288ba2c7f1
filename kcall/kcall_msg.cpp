// The four message primitives as a process makes them: one request datagram
// on the IPC channel and, but for notify, the one datagram that answers it.
#include <errno.h>
#include <string.h>

#include "kcall_kernel.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

// Builds the request in sipc.vekmsg; its sequence number is spent at once,
// whatever happens to the request afterwards.
void build_request(vek_proc_t *mpp, int code, int srcdst, const message *m_ptr) {
    vek_msg_t *r = &mpp->sipc.vekmsg;
    r->code = code;
    r->spid = mpp->p_pid;
    r->seq = mpp->pseq++;
    r->p_nr = mpp->p_nr;
    r->p_endpoint = mpp->p_endpoint;
    r->srcdst = srcdst;
    if (m_ptr) memcpy(&r->mnxmsg, m_ptr, sizeof(message));
}

// The helpers' lines are those of the call they serve (func). Nothing is
// sent once the kernel of the bind has ended: another may hold its port.
int send_request(const char *func, vek_proc_t *mpp) {
    if (kcall_kernel_ended()) {
        ERROR_AT(func, __LINE__, "vekkernel has ended: not sent\n");
        errno = ECONNRESET;
        return -1;
    }
    int rcode = ipc_send(&mpp->sipc);
    if (rcode != 0) ERROR_AT(func, __LINE__, "ipc_send rcode=%X\n", rcode);
    return rcode;
}

// Waits for the answer to the request just sent. A refusal of an earlier
// notify (which waits for nothing, so nobody read it) carries an older
// sequence number: it is not this request's answer and is skipped.
int await_answer(const char *func, vek_proc_t *mpp, const char *rcv_error) {
    uint32_t mine = mpp->sipc.vekmsg.seq;
    for (;;) {
        int rcode = ipc_rcv(&mpp->ripc);
        if (rcode != 0) {
            ERROR_AT(func, __LINE__, "%s rcode=%X\n", rcv_error, rcode);
            return rcode;
        }
        const vek_msg_t &a = mpp->ripc.vekmsg;
        if (a.code < 0 && int32_t(a.seq - mine) < 0) {
            TRACE_AT(func, __LINE__, "stale refusal code=%X of request seq=%u skipped\n", a.code, a.seq);
            continue;
        }
        return 0;
    }
}

// SEND or SENDNB for the call func: the request, then its one answer, which
// is SEND_ACK when the message was delivered.
int send_call(const char *func, int code, int dest, message *m_ptr, vek_proc_t *mpp) {
    build_request(mpp, code, dest, m_ptr);
    const vek_msg_t &r = mpp->sipc.vekmsg;
    TRACE_AT(func, __LINE__, "code=%X spid=%d seq=%u p_nr=%d p_enpoint=%d m_source=%d srcdst=%d\n",
             r.code, r.spid, r.seq, r.p_nr, r.p_endpoint, r.mnxmsg.m_source, r.srcdst);
    int rcode = send_request(func, mpp);
    if (rcode == 0) rcode = await_answer(func, mpp, "ipc_rcv");
    if (rcode != 0) return rcode;
    int answer = mpp->ripc.vekmsg.code;
    if (answer != SEND_ACK) {
        ERROR_AT(func, __LINE__, "code=%X\n", answer);
        return answer;
    }
    TRACE_AT(func, __LINE__, "code=%X \n", answer);
    return 0;
}

}  // namespace

extern "C" int mnx_send(int dest, message *m_ptr, vek_proc_t *mpp) {
    vek::LogBatch batch;  // the call's lines go out in one write, flushed before it blocks
    return send_call(__func__, SEND, dest, m_ptr, mpp);
}

extern "C" int mnx_sendnb(int dest, message *m_ptr, vek_proc_t *mpp) {
    vek::LogBatch batch;
    return send_call(__func__, SENDNB, dest, m_ptr, mpp);
}

extern "C" int mnx_receive(int src, message *m_ptr, vek_proc_t *mpp) {
    vek::LogBatch batch;  // the call's lines go out in one write, flushed before it blocks
    build_request(mpp, RECEIVE, src, nullptr);
    const vek_msg_t &r = mpp->sipc.vekmsg;
    TRACE("code=%X spid=%d seq=%u p_nr=%d m_source=%d srcdst=%d\n", r.code, r.spid, r.seq,
          r.p_nr, r.mnxmsg.m_source, r.srcdst);
    int rcode = send_request(__func__, mpp);
    if (rcode == 0) rcode = await_answer(__func__, mpp, "ipc_recv");
    if (rcode != 0) return rcode;
    int code = mpp->ripc.vekmsg.code;
    if (code != RECEIVE_ACK) {
        ERROR_LINE("code=%X\n", code);
        return code;
    }
    memcpy(m_ptr, &mpp->ripc.vekmsg.mnxmsg, sizeof(message));
    TRACE("code=%X\n", code);
    return 0;
}

extern "C" int mnx_sendrec(int srcdst, message *m_ptr, vek_proc_t *mpp) {
    vek::LogBatch batch;  // the call's lines go out in one write, flushed before it blocks
    build_request(mpp, SENDREC, srcdst, m_ptr);
    const vek_msg_t &r = mpp->sipc.vekmsg;
    TRACE("code=%X spid=%d seq=%u p_nr=%d p_endpoint=%d m_source=%d srcdst=%d\n", r.code,
          r.spid, r.seq, r.p_nr, r.p_endpoint, r.mnxmsg.m_source, r.srcdst);
    int rcode = send_request(__func__, mpp);
    if (rcode == 0) rcode = await_answer(__func__, mpp, "ipc_rcv");
    if (rcode != 0) return rcode;
    // The answer's message goes to the caller whatever its code, before the
    // code is looked at: that is how this call is defined (mnx_receive copies
    // only a delivery). On a refusal it is the caller's own message as the
    // kernel sent the request back.
    memcpy(m_ptr, &mpp->ripc.vekmsg.mnxmsg, sizeof(message));
    int code = mpp->ripc.vekmsg.code;
    if (code != RECEIVE_ACK) {
        ERROR_LINE("code=%X\n", code);
        return code;
    }
    TRACE("code=%X\n", code);
    return 0;
}

extern "C" int mnx_notify(int dest, message *m_ptr, vek_proc_t *mpp) {
    vek::LogBatch batch;  // the call's lines go out in one write, flushed before it blocks
    build_request(mpp, NOTIFY, dest, m_ptr);
    const vek_msg_t &r = mpp->sipc.vekmsg;
    TRACE("code=%X spid=%d seq=%u p_nr=%d p_enpoint=%d m_source=%d srcdst=%d\n", r.code, r.spid,
          r.seq, r.p_nr, r.p_endpoint, r.mnxmsg.m_source, r.srcdst);
    return send_request(__func__, mpp);
}
