// The process side of the datagram transport: two unbound UDP sockets, the
// control channel (kipc) and the IPC channel (sipc and ripc share one socket).
#include "vek/vekipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekipc");

namespace {

// Fills addr with 127.0.0.222 and port; false when the text does not convert.
bool kernel_addr(sockaddr_in *addr, int port) {
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(uint16_t(port));
    addr->sin_addr.s_addr = inet_addr(VEK_HOST);
    return addr->sin_addr.s_addr != INADDR_NONE;
}

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int connect_to(const ipc_t &ipc) {
    return connect(ipc.socket, reinterpret_cast<const sockaddr *>(&ipc.addr), sizeof ipc.addr);
}

// A descriptor that becomes readable when the kernel's process ends (a
// pidfd), or -1: a receive that waits for the kernel gives up then.
std::atomic<int> g_kernel_watch{-1};

// Waits until the socket has a datagram; false (errno ECONNRESET) when the
// watched kernel ended first. Without a watch there is nothing to wait for
// here: the receive itself blocks.
bool await_datagram(int fd) {
    int watch = g_kernel_watch.load(std::memory_order_relaxed);
    if (watch < 0) return true;
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {watch, POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || p[0].revents != 0) return true;  // the receive says what happened
        errno = ECONNRESET;
        return false;
    }
}

// Receives the next datagram from the channel's kernel address into buf
// (at most len bytes); datagrams from anyone else are discarded unseen.
// The thread's gathered log lines go out first: none waits while it blocks.
ssize_t recv_from_kernel(ipc_t *ipc, void *buf, size_t len, int flags) {
    vek_log_flush();
    for (;;) {
        if (!(flags & MSG_DONTWAIT) && !await_datagram(ipc->socket)) return -1;
        sockaddr_in from;
        ssize_t n = vek_recvfrom(ipc->socket, buf, len, flags, &from);
        if (n < 0 || vek_same_addr(&from, &ipc->addr)) return n;
    }
}

void trace_header(const char *func, unsigned line, const vek_msg_t &m) {
    vek_log_trace(vek_log_module_, func, line,
                  "code=%X spid=%d seq=%u p_nr=%d p_endpoint=%d srcdst=%d\n", m.code, m.spid,
                  m.seq, m.p_nr, m.p_endpoint, m.srcdst);
}

// Receives one whole-or-short datagram from the kernel into vekmsg; the
// bytes beyond a short datagram keep what vekmsg held.
ssize_t recv_message(ipc_t *ipc, int flags) {
    vek_msg_t tmp;
    ssize_t n = recv_from_kernel(ipc, &tmp, sizeof tmp, flags);
    if (n > 0) memcpy(&ipc->vekmsg, &tmp, size_t(n));
    return n;
}

// The result of a data transfer of n bytes at buf, with its trace or error
// line; the text shown stops at the first zero byte and at n.
int data_result(const char *func, ssize_t n, const char *buf) {
    if (n < 0) {
        vek_log_error(vek_log_module_, func, __LINE__, " bytes = %d\n", int(n));
        return int(n);
    }
    char text[VEK_BUF_SIZE + 1];
    vek_log_trace(vek_log_module_, func, __LINE__, "DATA: bytes=%d data:%s\n", int(n),
                  vek_bounded_text(text, sizeof text, buf, unsigned(n)));
    return 0;
}

}  // namespace

extern "C" void ipc_watch_kernel(int fd) { g_kernel_watch.store(fd); }
extern "C" int ipc_kernel_watch(void) { return g_kernel_watch.load(); }

extern "C" int ipc_open(vek_proc_t *mpp) {
    TRACE("\n");
    mpp->kipc.socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (mpp->kipc.socket < 0) {
        ERROR_LINE(" socket error = %d\n", mpp->kipc.socket);
        return mpp->kipc.socket;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    mpp->ripc.socket = mpp->sipc.socket = fd;
    if (fd < 0) {
        ERROR_LINE(" socket error = %d\n", fd);
        return fd;
    }
    bool ok = kernel_addr(&mpp->kipc.addr, VEK_CTRL_PORT);
    ok = kernel_addr(&mpp->ripc.addr, VEK_IPC_PORT) && ok;
    ok = kernel_addr(&mpp->sipc.addr, VEK_IPC_PORT) && ok;
    if (!ok) {
        ERROR_LINE("bad address: %d\n", -1);
        return -1;
    }
    mpp->ripc.addrlen = mpp->sipc.addrlen = mpp->kipc.addrlen = VEK_ADDR_LEN;
    // Connected to their kernel ports: the host drops datagrams from anyone
    // else before they take room in the socket's buffer (a flood cannot make
    // the kernel's answer be dropped), and a kernel that is not running shows
    // at once (ECONNREFUSED) instead of after a time limit.
    if (connect_to(mpp->kipc) != 0 || connect_to(mpp->sipc) != 0) {
        ERROR_LINE(" connect error = %d\n", -1);
        return -1;
    }
    return 0;
}

extern "C" int ipc_close(vek_proc_t *mpp) {
    TRACE("\n");
    int rcode = close(mpp->ripc.socket);
    if (rcode != 0) {
        ERROR_LINE("close %d\n", rcode);
        return rcode;
    }
    rcode = close(mpp->kipc.socket);
    if (rcode != 0) {
        ERROR_LINE("close %d\n", rcode);
        return rcode;
    }
    return 0;
}

extern "C" int ipc_send(ipc_t *ipc) {
    trace_header(__func__, __LINE__, ipc->vekmsg);
    ssize_t n = vek_sendto(ipc->socket, &ipc->vekmsg, sizeof ipc->vekmsg, &ipc->addr);
    if (n < 0) {
        ERROR_LINE(" bytes = %d\n", int(n));
        return int(n);
    }
    return 0;
}

extern "C" int ipc_rcv(ipc_t *ipc) {
    ssize_t n = recv_message(ipc, 0);
    if (n < 0) {
        ERROR_LINE(" bytes = %d\n", int(n));
        return int(n);
    }
    trace_header(__func__, __LINE__, ipc->vekmsg);
    return 0;
}

extern "C" int ipc_rcv_timeout(ipc_t *ipc, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    vek_log_flush();
    for (;;) {
        long left = deadline - now_ms();
        pollfd pfd{ipc->socket, POLLIN, 0};
        int ready = poll(&pfd, 1, int(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ERROR_AT("ipc_rcv", __LINE__, " poll = %d\n", ready);
            return ready;
        }
        if (ready == 0) return VEK_ETIMEDOUT;
        ssize_t n = recv_message(ipc, MSG_DONTWAIT);
        if (n >= 0) {
            trace_header("ipc_rcv", __LINE__, ipc->vekmsg);
            return 0;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ERROR_AT("ipc_rcv", __LINE__, " bytes = %d\n", int(n));
            return int(n);
        }
        // Only datagrams of strangers were waiting: keep waiting for the kernel.
    }
}

extern "C" int data_send(ipc_t *ipc, char *bufptr, int nbytes) {
    ssize_t n = vek_sendto(ipc->socket, bufptr, size_t(nbytes > 0 ? nbytes : 0), &ipc->addr);
    return data_result(__func__, n, bufptr);
}

extern "C" int data_rcv(ipc_t *ipc, char *bufptr, int nbytes) {
    ssize_t n = recv_from_kernel(ipc, bufptr, size_t(nbytes > 0 ? nbytes : 0), 0);
    return data_result(__func__, n, bufptr);
}
