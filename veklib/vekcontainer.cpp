// The container thread: answers the kernel's requests on the control channel
// (liveness probes and data copies) for the whole life of the process.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "vek/vekipc.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

namespace {

constexpr char kCopyoutText[] = "ABCDEFGHIJKLMNOPQRS";  // the block every COPYOUT sends
constexpr int kEinval = 22;                            // status of a refused copy

// Waits until the socket has a datagram (true) or the thread is asked to
// stop (false). The thread never stops inside a receive or a reply, so that a
// reply is never cut in half and the unbind finds the socket unread.
bool await_request(int socket) {
    for (;;) {
        pollfd p[2] = {{socket, POLLIN, 0}, {vekrt::container_stop_fd(), POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // the receive says what is wrong
        return p[1].revents == 0;
    }
}

// A receive that keeps failing (a closed socket) must not spin: pause
// briefly, or less when asked to stop. False when asked to stop.
bool pause_after_failure() {
    constexpr int kPauseMs = 100;
    pollfd stop{vekrt::container_stop_fd(), POLLIN, 0};
    return poll(&stop, 1, kPauseMs) == 0;
}

bool valid_count(int n) { return n >= 0 && n <= VEK_BUF_SIZE; }

// The liveness probe's answer. (The kernel's do_hello is its liveness pass,
// which sends the probe.)
void answer_hello() {
    TRACE_AT("container_thread", __LINE__, "HELLO message received\n");
    send_ack(HELLO_ACK);
}

// Accepts a block of n bytes from the kernel into buffer, or refuses it.
void do_copyin(ipc_t *kipc) {
    message &m = kipc->vekmsg.mnxmsg;
    int n = m.m_u.m_m1.m1i1;
    TRACE_AT("container_thread", __LINE__, "COPYIN message received bytes:%d\n", n);
    if (!valid_count(n)) {
        NOTICE_AT("container_thread", __LINE__, "COPYIN ERROR nbytes = %d\n", n);
        m.m_type = kEinval;
        send_ack(COPYIN_ACK);
        return;
    }
    m.m_type = 0;
    send_ack(COPYIN_ACK);
    if (await_request(kipc->socket)) data_rcv(kipc, buffer, n);
}

// Sends a block of n bytes of the test text (zero-filled past it), or refuses.
void do_copyout(ipc_t *kipc) {
    message &m = kipc->vekmsg.mnxmsg;
    int n = m.m_u.m_m1.m1i1;
    TRACE_AT("container_thread", __LINE__, "COPYOUT message received bytes:%d\n", n);
    if (!valid_count(n)) {
        NOTICE_AT("container_thread", __LINE__, "COPYOUT ERROR nbytes = %d\n", n);
        m.m_type = kEinval;
        send_ack(COPYOUT_ACK);
        return;
    }
    m.m_type = 0;
    send_ack(COPYOUT_ACK);
    strncpy(buffer, kCopyoutText, size_t(n));
    data_send(kipc, buffer, n);
}

}  // namespace

// Rewrites the request in kipc.vekmsg into its answer and sends it back.
// Returns 0, or the non-zero result of ipc_send.
extern "C" int send_ack(int code) {
    vek_msg_t &m = mnxproc.kipc.vekmsg;
    vek_container_ack(&m, code, &mnxproc);
    TRACE("code=%X spid=%d seq=%ld p_nr=%d p_enpoint=%d srcdst=%d\n", m.code, m.spid,
          long(m.seq), m.p_nr, m.p_endpoint, m.srcdst);
    int rcode = ipc_send(&mnxproc.kipc);
    if (rcode != 0) ERROR_LINE("ipc_send rcode=%X\n", rcode);
    return rcode;
}

// Body of the container thread; ends when shutdown asks it to stop (through
// a descriptor it watches, so that stopping it never cancels a thread: that
// would load libgcc_s into every process at exit) or when the kernel ends.
extern "C" void *container_thread(void *) {
    // The program's signals go to the program's threads: its handlers never
    // run on this thread, and a fatal one never cancels the thread running it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    TRACE("CONTAINER THREAD Starting\n");
    ipc_t *kipc = &mnxproc.kipc;
    const int socket = kipc->socket;  // this thread's; a later bind has its own thread
    for (bool first = true;; first = false) {
        NOTICE("Waiting Request message...\n");
        if (first) vekrt::container_ready();
        if (!await_request(socket)) return nullptr;
        // Closed behind the runtime's back, its number perhaps the program's
        // file now: never read it.
        if (kipc->socket != socket || !vekrt::still_own(socket)) return nullptr;
        if (ipc_rcv(kipc) != 0) {
            if (errno == ECONNRESET) return nullptr;  // the kernel has ended: nobody will ask
            if (!pause_after_failure()) return nullptr;
            continue;
        }
        switch (kipc->vekmsg.code) {
        case HELLO: answer_hello(); break;
        case COPYIN: do_copyin(kipc); break;
        case COPYOUT: do_copyout(kipc); break;
        default: NOTICE("Bad request: %X\n", unsigned(kipc->vekmsg.code)); break;
        }
    }
    return nullptr;
}
