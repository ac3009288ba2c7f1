// The kernel's side of the datagram transport: its two bound sockets, the
// 60-byte record exchanges on them and the raw data blocks of the copies.
//
// Every sendto, recvfrom and bind is repeated while it fails with EINTR;
// any other failure ends the operation with the system call's result.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("svripc");

namespace {

// Room for one byte more than a record, so that a longer datagram is
// recognised (and cut) rather than confused with an exact one.
constexpr int RCV_ROOM = VEK_MSG_SIZE + 1;
// A channel socket's receive buffer: about 30,000 queued datagrams, a
// third of a second of a 100,000-a-second flood.
constexpr int RCVBUF_BYTES = 32 * 1024 * 1024;

// bind() repeated while interrupted.
int bind_retry(int fd, const sockaddr_in *sa)
{
    int rc;
    do {
        rc = bind(fd, reinterpret_cast<const sockaddr *>(sa), VEK_ADDR_LEN);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// A receive; the lines this thread gathered go out before it blocks.
ssize_t recvfrom_flushed(int fd, void *buf, size_t size, sockaddr_in *from)
{
    vek_log_flush();
    return vek_recvfrom(fd, buf, size, 0, from);
}

// Room for a burst in the socket's queue, so that a flood of hostile
// datagrams does not push honest requests out: forced past the host's limit
// when the kernel may (CAP_NET_ADMIN), else as much as the limit allows.
void enlarge_receive_buffer(int fd)
{
    int bytes = RCVBUF_BYTES;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Fills the channel's own address (127.0.0.222, port); false when the
// address text does not convert.
bool fill_svr_addr(ipc_t *ipc, int port)
{
    std::memset(&ipc->addr, 0, sizeof ipc->addr);
    std::memset(&ipc->svr_addr, 0, sizeof ipc->svr_addr);
    ipc->svr_addr.sin_family = AF_INET;
    ipc->svr_addr.sin_port = htons(static_cast<uint16_t>(port));
    ipc->svr_addr.sin_addr.s_addr = inet_addr(VEK_HOST);
    return ipc->svr_addr.sin_addr.s_addr != INADDR_NONE;
}

}  // namespace

// Creates and binds the control (8000) and IPC (8001) sockets. 0 or the
// failing call's result.
int svr_open(ipc_t *ctrl, ipc_t *ipcs)
{
    ctrl->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (ctrl->socket < 0) {
        ERROR_LINE("socket=%d\n", ctrl->socket);
        return ctrl->socket;
    }
    ipcs->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (ipcs->socket < 0) {
        ERROR_LINE("socket=%d\n", ipcs->socket);
        return ipcs->socket;
    }
    enlarge_receive_buffer(ctrl->socket);
    enlarge_receive_buffer(ipcs->socket);
    if (!fill_svr_addr(ctrl, VEK_CTRL_PORT) || !fill_svr_addr(ipcs, VEK_IPC_PORT)) {
        ERROR_LINE("bad address %d\n", -1);
        return -1;
    }
    TRACE("Control Channel on %s:%d\n", VEK_HOST, VEK_CTRL_PORT);
    int rc = bind_retry(ctrl->socket, &ctrl->svr_addr);
    if (rc < 0) {
        ERROR_LINE("Control socket bind rcode=%d\n", rc);
        return rc;
    }
    TRACE("IPC Channel on %s:%d\n", VEK_HOST, VEK_IPC_PORT);
    rc = bind_retry(ipcs->socket, &ipcs->svr_addr);
    if (rc < 0) {
        ERROR_LINE("IPC socket bind rcode=%d\n", rc);
        return rc;
    }
    return 0;
}

// The kernel's pid into spid, and svr_send's trace line: every datagram the
// kernel answers with, sent at once or staged.
static void stamp(ipc_t *ipc)
{
    vek_msg_t *m = &ipc->vekmsg;
    m->spid = kpid;
    TRACE_AT("svr_send", __LINE__, "code=%X spid=%d seq=%ld srcdst=%d\n", m->code, m->spid,
             static_cast<long>(m->seq), m->srcdst);
}

// Sends the 60-byte vekmsg to addr with the kernel's pid in spid. 0 or the
// send's result.
int svr_send(ipc_t *ipc)
{
    stamp(ipc);
    ssize_t n = vek_sendto(ipc->socket, &ipc->vekmsg, VEK_MSG_SIZE, &ipc->addr);
    if (n < 0) {
        ERROR_LINE(" sendto bytes=%d\n", static_cast<int>(n));
        return static_cast<int>(n);
    }
    return 0;
}

int svr_send_staged(ipc_t *ipc, send_batch_t *b)
{
    stamp(ipc);
    return stage_send(b, ipc);
}

// The one rule for a datagram on either channel: one of at least 60 bytes
// is a record (a longer one is cut to 60); a shorter one is dropped with a
// summarised error line, so that no request is ever served with bytes left
// over from an earlier datagram. True with the record in *m.
bool svr_record(const char *data, int len, vek_msg_t *m)
{
    if (len < VEK_MSG_SIZE) {
        REFUSAL_AT("svr_rcv", "short datagram dropped: bytes=%d\n", len);
        return false;
    }
    std::memcpy(m, data, VEK_MSG_SIZE);
    return true;
}

// Sends len raw bytes as one datagram to addr. 0 or the send's result.
int svr_data_send(ipc_t *ipc, const char *data, int len)
{
    ssize_t n = vek_sendto(ipc->socket, data, static_cast<size_t>(len < 0 ? 0 : len), &ipc->addr);
    if (n < 0) {
        ERROR_LINE(" sendto bytes=%d\n", static_cast<int>(n));
        return static_cast<int>(n);
    }
    char text[VEK_BUF_SIZE + 1];
    TRACE("bytes=%d data=%s\n", static_cast<int>(n),
          vek_bounded_text(text, sizeof text, data, static_cast<unsigned>(n)));
    return 0;
}

// Receives one datagram of at most size bytes into buf, from any source,
// and its source into addr. The number of bytes received (the control loop
// tells a copy block from a record by it), or the receive's result.
int svr_data_rcv(ipc_t *ipc, char *buf, int size)
{
    ssize_t n = recvfrom_flushed(ipc->socket, buf, static_cast<size_t>(size < 0 ? 0 : size),
                               &ipc->addr);
    if (n < 0) {
        ERROR_LINE(" recvfrom bytes=%d\n", static_cast<int>(n));
        return static_cast<int>(n);
    }
    char text[VEK_BUF_SIZE + 1];
    TRACE("bytes=%d data=%s\n", static_cast<int>(n),
          vek_bounded_text(text, sizeof text, buf, static_cast<unsigned>(n)));
    return static_cast<int>(n);
}

namespace {

// Batches one receive takes at most before the thread serves again, and
// how many requests it serves before it reads the socket again while a
// flood keeps it full: a request then waits behind few others, and the
// serving never stops for long.
constexpr int DRAIN_BATCHES = 128;
constexpr int DRAIN_EVERY = 8;

// One recvmmsg into b; flags MSG_DONTWAIT to take only what the socket
// holds, else waits for the first datagram. Its result.
int receive_into(ipc_t *ipc, rcv_batch_t *b, int flags)
{
    // The headers point at the batch's own slots: set up once, only the
    // address lengths (which each receive overwrites) every time.
    for (int i = 0; i < RCV_BATCH; i++) {
        if (!b->set_up) {
            b->iov[i] = iovec{b->data[i], sizeof b->data[i]};
            b->hdr[i] = mmsghdr{};
            b->hdr[i].msg_hdr.msg_name = &b->from[i];
            b->hdr[i].msg_hdr.msg_iov = &b->iov[i];
            b->hdr[i].msg_hdr.msg_iovlen = 1;
        }
        b->hdr[i].msg_hdr.msg_namelen = sizeof b->from[i];
    }
    b->set_up = true;
    int n;
    do {
        n = recvmmsg(ipc->socket, b->hdr, RCV_BATCH, flags, nullptr);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; i++)
        b->len[i] = static_cast<int>(b->hdr[i].msg_len);
    b->count = n < 0 ? 0 : n;
    return n;
}

// Reads what the socket holds into the queues, a batch a system call, up
// to DRAIN_BATCHES; with wait, first waits for a datagram when none is
// there. The answers of the requests served so far go out first; the lines
// gathered go out before the thread waits, never later, so that under load
// they share their write with those of the next requests. 0 or the
// receive's result. (The answers are those staged in q->answers.)
int drain(ipc_t *ipc, rcv_queues_t *q, bool wait)
{
    if (q->answers != nullptr)
        flush_sends(q->answers);
    q->since_drain = 0;
    int n = q->more_waiting || !wait ? receive_into(ipc, &q->batch, MSG_DONTWAIT) : -1;
    if (n < 0 && wait) {
        vek_log_flush();
        n = receive_into(ipc, &q->batch, MSG_WAITFORONE);
        if (n < 0) {
            ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", n);
            return n;
        }
    }
    for (int batches = 1; n > 0; batches++) {
        rcv_admit(q, q->batch);
        q->more_waiting = n == RCV_BATCH;
        if (!q->more_waiting || batches == DRAIN_BATCHES)
            return 0;
        n = receive_into(ipc, &q->batch, MSG_DONTWAIT);
    }
    q->more_waiting = false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", n);
        return n;
    }
    return 0;
}

}  // namespace

int svr_rcv(ipc_t *ipc, rcv_queues_t *q)
{
    TRACE("code=%X spid=%d seq=%ld\n", ipc->vekmsg.code, ipc->vekmsg.spid,
          static_cast<long>(ipc->vekmsg.seq));
    for (;;) {
        // While only a batch waits it is served whole, as it came; beyond
        // that (a flood) the socket is read every few requests.
        int every = q->held > RCV_BATCH ? DRAIN_EVERY : RCV_BATCH;
        if (q->held == 0 || q->since_drain >= every) {
            int rc = drain(ipc, q, q->held == 0);
            if (rc < 0)
                return rc;
        }
        if (rcv_take(q, ipc)) {
            q->since_drain++;
            return 0;
        }
    }
}
