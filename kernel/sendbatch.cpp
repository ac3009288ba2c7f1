// Sends gathered and sent together: the IPC server stages the answers of
// every request it took in one receive in its batch and hands them all to
// the host in one sendmmsg before its next receive, so that under load one
// system call carries the datagrams of many requests (and even a single
// SEND's delivery and acknowledgement share one); it flushes before it
// waits, so no answer waits on a new request. Whoever stages names the
// batch: nothing about a thread decides how its datagrams leave.
#include <cerrno>
#include <sys/socket.h>

#include "transport.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("svripc");

namespace {

// One sendmmsg of staged datagrams from first on; how many the host took,
// or the call's negative result when it took none.
int send_some(send_batch_t *b, int first)
{
    int n;
    do {
        n = sendmmsg(b->socket, b->hdr + first, static_cast<unsigned>(b->count - first), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A staged datagram the host refused: svr_send's line and the dispatcher's,
// as an unstaged send writes them.
void report_failure(const send_batch_t *b, int rc)
{
    ERROR_AT("svr_send", __LINE__, " sendto bytes=%d\n", rc);
    vek_log_error(b->module, b->func, __LINE__, "svr_send rcode=%d", rc);
}

}  // namespace

int stage_send(send_batch_t *b, const ipc_t *ipc)
{
    if (b->count == SEND_BATCH || (b->count > 0 && b->socket != ipc->socket))
        flush_sends(b);
    int i = b->count++;
    b->socket = ipc->socket;
    b->msg[i] = ipc->vekmsg;
    b->to[i] = ipc->addr;
    b->iov[i] = iovec{&b->msg[i], VEK_MSG_SIZE};
    b->hdr[i] = mmsghdr{};
    b->hdr[i].msg_hdr.msg_name = &b->to[i];
    b->hdr[i].msg_hdr.msg_namelen = sizeof b->to[i];
    b->hdr[i].msg_hdr.msg_iov = &b->iov[i];
    b->hdr[i].msg_hdr.msg_iovlen = 1;
    return 0;
}

int flush_sends(send_batch_t *b)
{
    int result = 0;
    for (int first = 0; first < b->count;) {
        int n = send_some(b, first);
        if (n > 0) {
            first += n;
            continue;
        }
        // The datagram at first was refused: reported, the rest still go.
        result = n < 0 ? n : -1;
        report_failure(b, result);
        first++;
    }
    b->count = 0;
    return result;
}
