// The kernel's requests to a process's container (HELLO, COPYIN, COPYOUT)
// and the data transfers that follow an accepted acknowledgement: COPYIN
// sends a block into the process, COPYOUT fetches one from it.
//
// A COPYOUT block is taken only from the address whose COPYOUT_ACK announced
// it, and only within COPY_WAIT_MS. Everything else that reaches the control
// socket meanwhile is kept in a fixed backlog that the control loop serves
// next, in arrival order, so a block can neither be forged by a third
// process nor swallow somebody's request. Main thread only, without the lock.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kernel.h"
#include "vek/vekipc.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

unsigned long copy_waits_expired = 0;

namespace {

char copybuf[VEK_BUF_SIZE];

constexpr char COPYIN_DATA[] = "1234567890123456789";
constexpr int COPY_WAIT_MS = 2000;  // how long a COPYOUT block is awaited
constexpr int BACKLOG_SIZE = 64;

// One datagram kept while a block was awaited.
struct backlog_entry_t {
    bool used;
    unsigned long arrival;      // orders the entries
    sockaddr_in from;
    int len;                    // bytes kept in data
    char data[VEK_BUF_SIZE];
};

backlog_entry_t backlog[BACKLOG_SIZE];
unsigned long arrivals = 0;

// The oldest kept datagram, optionally only one from *from; null if none.
backlog_entry_t *backlog_oldest(const sockaddr_in *from)
{
    backlog_entry_t *best = nullptr;
    for (backlog_entry_t &e : backlog) {
        if (!e.used || (from != nullptr && !vek_same_addr(&e.from, from)))
            continue;
        if (best == nullptr || e.arrival < best->arrival)
            best = &e;
    }
    return best;
}

// A free entry; when the backlog is full, null after an error line.
backlog_entry_t *backlog_slot()
{
    for (backlog_entry_t &e : backlog)
        if (!e.used)
            return &e;
    return nullptr;
}

// Reads the next datagram of the control socket into the backlog; one that
// finds the backlog full is read all the same and dropped. 0 or the
// receive's result.
int backlog_take(int fd)
{
    static char spill[VEK_BUF_SIZE];
    backlog_entry_t *e = backlog_slot();
    char *buf = e != nullptr ? e->data : spill;
    sockaddr_in from{};
    ssize_t n = vek_recvfrom(fd, buf, VEK_BUF_SIZE, 0, &from);
    if (n < 0) {
        ERROR_AT("do_copyout", __LINE__, " recvfrom bytes=%d\n", static_cast<int>(n));
        return static_cast<int>(n);
    }
    if (e == nullptr) {
        ERROR_AT("do_copyout", __LINE__, "control backlog full: datagram of %d bytes dropped\n",
                 static_cast<int>(n));
        return 0;
    }
    e->used = true;
    e->arrival = arrivals++;
    e->from = from;
    e->len = static_cast<int>(n);
    return 0;
}

// Source of the next datagram waiting on fd, without taking it.
bool peek_source(int fd, sockaddr_in *from)
{
    char byte;
    return vek_recvfrom(fd, &byte, 1, MSG_PEEK, from) >= 0;
}

// Waits up to ms for a datagram on fd: 1 ready, 0 timed out, <0 failure.
int wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        vek_log_flush();
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

// Takes the block of n bytes sent from *from: first from the backlog (it may
// have arrived while an earlier block was awaited), then from the socket,
// keeping whatever else arrives. 0, VEK_ETIMEDOUT, or a receive's result.
int receive_block(ipc_t *ctrl, const sockaddr_in *from, int n)
{
    std::memset(copybuf, 0, static_cast<size_t>(n));
    if (backlog_entry_t *e = backlog_oldest(from)) {
        std::memcpy(copybuf, e->data, static_cast<size_t>(e->len < n ? e->len : n));
        e->used = false;
        return 0;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(COPY_WAIT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        int ready = wait_readable(ctrl->socket, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0)
            return ready;
        if (ready == 0)
            return VEK_ETIMEDOUT;
        sockaddr_in src{};
        if (!peek_source(ctrl->socket, &src))
            return -1;
        if (vek_same_addr(&src, from))
            return svr_data_rcv(ctrl, copybuf, n);
        int rc = backlog_take(ctrl->socket);
        if (rc < 0)
            return rc;
    }
}

}  // namespace

// Composes one container request in a record of its own (ctrl_ipc belongs to
// the main thread's receive) and sends it from the control socket to the
// slot's control address, so the answer comes back on the control channel.
// For COPYIN and COPYOUT the message is a copy of p_message with nbytes in
// m1i1; the slot's own message stays as it is.
int send_container(kproc_t *rp, int code, int nbytes)
{
    vek_msg_t m{};
    m.code = code;
    m.seq = 0;
    m.p_nr = SYSTEM;
    m.p_endpoint = SYSTEM;
    m.srcdst = 0;
    if (code == COPYIN || code == COPYOUT) {
        m.mnxmsg = rp->p_message;
        m.mnxmsg.m_u.m_m1.m1i1 = nbytes;
    }
    replies_t out;
    out.add(ctrl_ipc.socket, rp->p_ctrl_addr, m);
    return send_replies(out, vek_log_module_, __func__);
}

// Sends the n bytes announced by a COPYIN_ACK (the test digits, zero-padded)
// to the acknowledgement's source. 0, the bad count, or the send's result.
int do_copyin(ipc_t *ctrl)
{
    int n = ctrl->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    if (n > VEK_BUF_SIZE || n < 0) {
        ERROR_LINE("COPYIN ERROR nbytes = %d\n", n);
        return n;
    }
    std::memset(copybuf, 0, static_cast<size_t>(n));
    std::memcpy(copybuf, COPYIN_DATA, static_cast<size_t>(n) < sizeof COPYIN_DATA - 1
                                          ? static_cast<size_t>(n) : sizeof COPYIN_DATA - 1);
    char text[VEK_BUF_SIZE + 1];
    TRACE("nbytes=%d data:%s\n", n, vek_bounded_text(text, sizeof text, copybuf, n));
    int rc = svr_data_send(ctrl, copybuf, n);
    if (rc < 0) {
        ERROR_LINE("svr_data_send rcode=%d", rc);
        return rc;
    }
    return 0;
}

// Receives the block of n bytes that a COPYOUT_ACK announced, from the
// acknowledgement's own source. 0, the bad count, or the failure.
int do_copyout(ipc_t *ctrl)
{
    int n = ctrl->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    if (n > VEK_BUF_SIZE || n < 0) {
        ERROR_LINE("COPYOUT ERROR nbytes = %d\n", n);
        return n;
    }
    const sockaddr_in from = ctrl->addr;
    int rc = receive_block(ctrl, &from, n);
    if (rc == VEK_ETIMEDOUT) {
        copy_waits_expired++;
        ERROR_LINE("svr_data_rcv rcode=%d: no block within %d ms\n", rc, COPY_WAIT_MS);
        return rc;
    }
    if (rc < 0) {
        ERROR_LINE("svr_data_rcv rcode=%d\n", rc);
        return rc;
    }
    char text[VEK_BUF_SIZE + 1];
    TRACE("nbytes=%d data:%s\n", n, vek_bounded_text(text, sizeof text, copybuf, n));
    return 0;
}

// Puts the oldest kept datagram into ctrl (address included) as svr_rcv
// would: short ones are dropped.
bool ctrl_backlog_pop(ipc_t *ctrl)
{
    while (backlog_entry_t *e = backlog_oldest(nullptr)) {
        e->used = false;
        if (e->len < VEK_MSG_SIZE) {
            ERROR_AT("main", __LINE__, "short datagram dropped: bytes=%d\n", e->len);
            continue;
        }
        std::memcpy(&ctrl->vekmsg, e->data, VEK_MSG_SIZE);
        ctrl->addr = e->from;
        return true;
    }
    return false;
}
