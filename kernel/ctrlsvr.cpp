// The control server: the dispatch of the control channel (bind, unbind,
// the container acknowledgements) and the bad-request answer of both
// channels. Its lines are those of main, the control loop.
#include "kernel.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

ipc_t ctrl_ipc;

namespace {

// The handler of each code the control channel answers under the lock.
replies_t serve_ctrl(ipc_t *ctrl)
{
    switch (ctrl->vekmsg.code) {
    case BIND: return do_bind(ctrl);
    case UNBIND: return do_unbind(ctrl);
    case HELLO_ACK:
        // Its only effect, the reset of the liveness counters, is done.
        NOTICE_AT("main", __LINE__, "HELLO ACK received\n");
        return {};
    default: return do_badrqst(ctrl);
    }
}

// True when the acknowledgement in ctrl came from the control socket of the
// process it names. A forged one is not served: a COPYOUT_ACK would make
// the control loop wait for a block that never comes. Caller holds the lock.
bool ack_from_named_process(const ipc_t *ctrl)
{
    int p = check_endpoint(ctrl->vekmsg.p_endpoint);
    if (p != NONE && vek_same_addr(&proc_addr(p)->p_ctrl_addr, &ctrl->addr))
        return true;
    ERROR_AT("main", __LINE__, "acknowledgement not from the control address of endpoint %d: code=%X\n",
             ctrl->vekmsg.p_endpoint, ctrl->vekmsg.code);
    return false;
}

// Serves a COPYIN_ACK or COPYOUT_ACK: with status 0 the data transfer it
// announces. The transfer runs without the lock (a COPYOUT waits for its
// block).
void serve_copy_ack(ipc_t *ctrl, bool from_process)
{
    const vek_msg_t *m = &ctrl->vekmsg;
    bool in = m->code == COPYIN_ACK;
    NOTICE_AT("main", __LINE__, in ? "COPYIN ACK received\n" : "COPYOUT ACK received\n");
    if (!from_process)
        return;
    if (m->mnxmsg.m_type != 0)
        NOTICE_AT("main", __LINE__, in ? "COPYIN ACK ERROR rcode=%d\n" : "COPYOUT ACK ERROR rcode=%d\n",
                  m->mnxmsg.m_type);
    else if (in)
        do_copyin(ctrl);
    else
        do_copyout(ctrl);
}

}  // namespace

// Serves one control-channel request held in ctrl->vekmsg.
void ctrl_dispatch(ipc_t *ctrl)
{
    const vek_msg_t *m = &ctrl->vekmsg;
    TRACE_AT("main", __LINE__, "Request: code=%X spid=%d seq=%d\n", m->code, m->spid,
             static_cast<int>(m->seq));
    bool copy_ack = m->code == COPYIN_ACK || m->code == COPYOUT_ACK;
    bool from_process = false;
    {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        reset_liveness_from(m->p_endpoint, ctrl->addr);
        if (copy_ack)
            from_process = ack_from_named_process(ctrl);
        else
            send_replies(serve_ctrl(ctrl), vek_log_module_, "main");
    }
    if (copy_ack)
        serve_copy_ack(ctrl, from_process);
}

// Answers a code the channel does not serve with EBADREQUEST; no slot changes.
replies_t do_badrqst(ipc_t *ipc)
{
    replies_t out;
    const vek_msg_t *m = &ipc->vekmsg;
    TRACE("oper=%X spid=%d p_nr=%d seq=%d\n", m->code, m->spid, m->p_nr, static_cast<int>(m->seq));
    out.answer(ipc, EBADREQUEST);
    return out;
}
