// The control server: the control loop's receive, which takes awaited
// COPYOUT blocks aside and never waits past a deadline, the dispatch of the
// control channel (bind, unbind, the container acknowledgements) and the
// bad-request answer of both channels. Its lines are those of main, the
// control loop.
//
// The receive reads what the socket holds in batches and serves every
// other request of a batch before its BINDs: a BIND costs an ownership
// check, and a flood of them must not hold up the HELLO and copy
// acknowledgements (a late HELLO_ACK counts towards a death) or an unbind.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "binding.h"
#include "logshare.h"
#include "servers.h"
#include "tasks.h"
#include "vekbinders.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

ipc_t ctrl_ipc;

namespace {

// True when the acknowledgement in ctrl came from the control socket of the
// process it names. A forged one is not served: it would make the kernel
// send a block to, or expect one from, a socket that is not the process's.
bool ack_from_named_process(const ipc_t *ctrl)
{
    int p = check_endpoint(ctrl->vekmsg.p_endpoint);
    if (p != NONE && vek_same_addr(&proc_addr(p)->p_ctrl_addr, &ctrl->addr))
        return true;
    REFUSAL_AT("main", "acknowledgement not from the control address of endpoint %d: code=%X\n",
               ctrl->vekmsg.p_endpoint, ctrl->vekmsg.code);
    return false;
}

// Serves a COPYIN_ACK or COPYOUT_ACK from the process it names: with status
// 0 the data transfer it announces (a COPYOUT's block is only expected). It
// owes no datagram of the reply path: a COPYIN's block is its own send.
replies_t serve_copy_ack(ipc_t *ctrl)
{
    const vek_msg_t *m = &ctrl->vekmsg;
    bool in = m->code == COPYIN_ACK;
    NOTICE_AT("main", __LINE__, in ? "COPYIN ACK received\n" : "COPYOUT ACK received\n");
    if (!ack_from_named_process(ctrl))
        return {};
    if (m->mnxmsg.m_type != 0)
        NOTICE_AT("main", __LINE__, in ? "COPYIN ACK ERROR rcode=%d\n" : "COPYOUT ACK ERROR rcode=%d\n",
                  m->mnxmsg.m_type);
    else if (in)
        do_copyin(ctrl);
    else
        do_copyout(ctrl);
    return {};
}

// The handler of each code the protocol table marks as served on the
// control channel (serve_ctrl's switch is generated from the table).
replies_t serve(code_t<BIND>, ipc_t *ctrl) { return do_bind(ctrl); }
replies_t serve(code_t<UNBIND>, ipc_t *ctrl) { return do_unbind(ctrl); }
replies_t serve(code_t<COPYIN_ACK>, ipc_t *ctrl) { return serve_copy_ack(ctrl); }
replies_t serve(code_t<COPYOUT_ACK>, ipc_t *ctrl) { return serve_copy_ack(ctrl); }
replies_t serve(code_t<HELLO_ACK>, ipc_t *)
{
    // Its only effect, the reset of the liveness counters, is done.
    NOTICE_AT("main", __LINE__, "HELLO ACK received\n");
    return {};
}

// The handler of each code the control channel serves; any other is refused.
replies_t serve_ctrl(ipc_t *req)
{
    VEK_SERVE_CHANNEL(CTRL)
}

// Datagrams one receive of the control loop takes at once.
constexpr int CTRL_BATCH = 32;

// The buffers of one batch: a copy block may be as long as VEK_BUF_SIZE.
struct ctrl_batch_t {
    mmsghdr hdr[CTRL_BATCH];
    iovec iov[CTRL_BATCH];
    sockaddr_in from[CTRL_BATCH];
    char data[CTRL_BATCH][VEK_BUF_SIZE + 1];
    // The order in which the datagrams are taken: every one that is not a
    // BIND first, then the BINDs, each group in arrival order.
    int order[CTRL_BATCH];
    int count = 0, next = 0;
};
ctrl_batch_t batch;  // main thread only

// One recvmmsg into the batch: what the socket holds, waiting for the
// first datagram when flags ask so (MSG_WAITFORONE). Its result, or -errno.
int receive_batch(int fd, int flags)
{
    for (int i = 0; i < CTRL_BATCH; i++) {
        batch.iov[i] = iovec{batch.data[i], sizeof batch.data[i]};
        batch.hdr[i] = mmsghdr{};
        batch.hdr[i].msg_hdr.msg_name = &batch.from[i];
        batch.hdr[i].msg_hdr.msg_namelen = sizeof batch.from[i];
        batch.hdr[i].msg_hdr.msg_iov = &batch.iov[i];
        batch.hdr[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
        n = recvmmsg(fd, batch.hdr, CTRL_BATCH, flags, nullptr);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

bool looks_like_bind(int i)
{
    vek_msg_t m;
    if (batch.hdr[i].msg_len < VEK_MSG_SIZE)
        return false;
    std::memcpy(&m, batch.data[i], sizeof m);
    return m.code == BIND;
}

// Orders the n datagrams just received: BINDs last. A datagram is told a
// block or a record only when its turn comes, after the acknowledgement
// that announces a block has been served.
void order_batch(int n)
{
    batch.count = 0;
    batch.next = 0;
    for (int bind_pass = 0; bind_pass < 2; bind_pass++)
        for (int i = 0; i < n; i++)
            if (looks_like_bind(i) == (bind_pass == 1))
                batch.order[batch.count++] = i;
}

// Takes the next datagram of the batch into ctrl: 1 with a request, 0 when
// it was an awaited block or a short datagram.
int take_next(ipc_t *ctrl)
{
    int i = batch.order[batch.next++];
    const char *data = batch.data[i];
    int len = static_cast<int>(batch.hdr[i].msg_len);
    ctrl->addr = batch.from[i];
    // Whose datagram it is is not known yet: its line is the unknown user's.
    log_share_set_user(LOG_UNKNOWN_USER);
    char text[VEK_BUF_SIZE + 1];
    vek_log_trace("svripc", "svr_data_rcv", __LINE__, "bytes=%d data=%s\n", len,
                  vek_bounded_text(text, sizeof text, data, static_cast<unsigned>(len)));
    // An awaited block answers the kernel's own COPYOUT, once per request
    // and only from its acknowledger: its lines are written in full.
    log_share_set_user(LOG_NO_USER);
    if (take_copy_block(ctrl->addr, data, len))
        return 0;
    log_share_set_user(LOG_UNKNOWN_USER);
    bool request = svr_record(data, len, &ctrl->vekmsg);
    log_share_set_user(LOG_NO_USER);
    return request ? 1 : 0;
}

// Waits up to wait_ms for a datagram on fd: 1 ready, 0 time is up, <0 failure.
int wait_readable(int fd, int wait_ms)
{
    vek_log_flush();
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, wait_ms);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

}  // namespace

bool ctrl_batch_pending()
{
    return batch.next < batch.count;
}

int ctrl_receive(ipc_t *ctrl, int wait_ms)
{
    if (batch.next == batch.count) {
        if (wait_ms >= 0) {
            int ready = wait_readable(ctrl->socket, wait_ms);
            if (ready <= 0)
                return ready;
        } else {
            vek_log_flush();
        }
        int n = receive_batch(ctrl->socket, wait_ms >= 0 ? MSG_DONTWAIT : MSG_WAITFORONE);
        if (n == -EAGAIN && wait_ms >= 0)
            return 0;  // the datagram the wait saw is gone
        if (n < 0) {
            ERROR_AT("svr_data_rcv", __LINE__, " recvfrom bytes=%d\n", n);
            return n;
        }
        order_batch(n);
        if (batch.count == 0)
            return 0;
    }
    return take_next(ctrl);
}

int ctrl_timeouts()
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    int copy_ms = expire_copy_waits();
    replies_t out;
    int bind_ms = reclaim_unfinished_binds(out);
    send_replies(out, vek_log_module_, __func__);
    check_table_after_dispatch(vek_log_module_, __func__);
    if (copy_ms < 0 || (bind_ms >= 0 && bind_ms < copy_ms))
        return bind_ms;
    return copy_ms;
}

// Serves one control-channel request held in ctrl->vekmsg.
void ctrl_dispatch(ipc_t *ctrl)
{
    // A BIND's lines are the user's that owns its socket, once known.
    log_share_set_user(LOG_UNKNOWN_USER);
    if (ctrl->vekmsg.code == BIND && ctrl->vekmsg.seq == 0)
        log_share_set_user(precheck_ctrl_binder(ctrl));  // reads /proc: before the lock
    dispatch_request(ctrl, serve_ctrl, "main", "main", nullptr);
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
