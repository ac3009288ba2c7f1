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

int svr_rcv_datagram(ipc_t *ipc, char *buf, int size)
{
    ssize_t n = recvfrom_flushed(ipc->socket, buf, static_cast<size_t>(size < 0 ? 0 : size),
                                 &ipc->addr);
    if (n < 0)
        ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", static_cast<int>(n));
    return static_cast<int>(n);
}

// Receives the next datagram of at least 60 bytes into vekmsg (a longer one
// is cut to 60) and its source into addr; shorter ones are dropped, so that
// no request is ever served with bytes left over from an earlier datagram.
// The transport does not touch the table: the dispatcher counts the
// datagram as a sign of life. 0 or the receive's result.
int svr_rcv(ipc_t *ipc)
{
    TRACE("code=%X spid=%d seq=%ld\n", ipc->vekmsg.code, ipc->vekmsg.spid,
          static_cast<long>(ipc->vekmsg.seq));
    char buf[RCV_ROOM];
    for (;;) {
        int n = svr_rcv_datagram(ipc, buf, sizeof buf);
        if (n < 0)
            return n;
        if (n >= VEK_MSG_SIZE)
            break;
        REFUSAL_LINE("short datagram dropped: bytes=%d\n", n);
    }
    std::memcpy(&ipc->vekmsg, buf, VEK_MSG_SIZE);
    return 0;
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
// and its source into addr. 0 or the receive's result.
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
    return 0;
}

bool rcv_batch_t::empty() const
{
    return next >= count;
}

// One recvmmsg into b's free slots; flags MSG_DONTWAIT to take only what
// the socket holds, else waits for the first datagram. Its result.
static int receive_into(ipc_t *ipc, rcv_batch_t *b, int flags)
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
    return n;
}

// Receives a batch in one system call: waits for the first datagram only.
// Under load (the last receive found more than one datagram waiting, or
// found some without waiting) it
// first takes what the socket already holds, so that the lines gathered
// so far share their write with those of the next requests; the lines go
// out before the thread waits, never later; the answers staged in
// b->answers go out before any receive.
static int fill_batch(ipc_t *ipc, rcv_batch_t *b)
{
    if (b->answers != nullptr)
        flush_sends(b->answers);  // the answers to the requests of the last batch
    int n = b->loaded ? receive_into(ipc, b, MSG_DONTWAIT) : -1;
    bool held = n > 0;
    if (!held) {
        vek_log_flush();
        n = receive_into(ipc, b, MSG_WAITFORONE);
    }
    if (n < 0) {
        ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", n);
        return n;
    }
    b->loaded = held || n > 1;
    b->fills++;
    b->count = n;
    b->next = 0;
    return 0;
}

int svr_rcv_batched(ipc_t *ipc, rcv_batch_t *b)
{
    for (;;) {
        if (b->empty()) {
            int rc = fill_batch(ipc, b);
            if (rc < 0)
                return rc;
        }
        int i = b->next++;
        ipc->addr = b->from[i];
        if (b->len[i] >= VEK_MSG_SIZE) {
            std::memcpy(&ipc->vekmsg, b->data[i], VEK_MSG_SIZE);
            return 0;
        }
        REFUSAL_AT("svr_rcv", "short datagram dropped: bytes=%d\n", b->len[i]);
    }
}
