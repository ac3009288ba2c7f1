// The kernel's side of the datagram transport: its two bound sockets, the
// 60-byte record exchanges on them and the raw data blocks of the copies.
// (The IPC channel's receive, which sorts what it reads into the slots'
// queues, is rcvqueues.cpp's.)
//
// Every sendto, recvfrom and bind is repeated while it fails with EINTR;
// any other failure ends the operation with the system call's result.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "transport.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("svripc");

int kpid;

namespace {

// The sockets of the kernel's two channels (svr_channel_t), once open.
int channel_sockets[2] = {-1, -1};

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
    svr_use_sockets(ctrl->socket, ipcs->socket);
    return 0;
}

int svr_channel_socket(svr_channel_t channel)
{
    return channel_sockets[channel];
}

void svr_use_sockets(int ctrl_socket, int ipc_socket)
{
    channel_sockets[SVR_CTRL] = ctrl_socket;
    channel_sockets[SVR_IPC] = ipc_socket;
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
