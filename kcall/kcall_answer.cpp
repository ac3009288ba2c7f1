// The answer loop: one answerer of the kernel's requests on a control
// channel (liveness probes and data copies), for every program that has
// one: the runtime's container thread, mnx_open's thread and through it
// vekpm. Each names the module and functions its lines carry.
#include <errno.h>
#include <poll.h>
#include <string.h>

#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("kcall");

namespace {

constexpr char kCopyoutText[] = "ABCDEFGHIJKLMNOPQRS";  // the block every COPYOUT sends
constexpr int kEinval = 22;                            // status of a refused copy
constexpr int kFailurePauseMs = 100;                   // after a failed receive: no spinning

const char *module_of(const mnx_answerer_t *a) { return a->module ? a->module : vek_log_module_; }
const char *loop_func(const mnx_answerer_t *a, const char *own) { return a->loop_func ? a->loop_func : own; }

// The loop's lines, under the answerer's names (or this file's own).
#define LOOP_TRACE(a, ...) vek_log_trace(module_of(a), loop_func(a, __func__), __LINE__, __VA_ARGS__)
#define LOOP_NOTICE(a, ...) vek_log_notice(module_of(a), loop_func(a, __func__), __LINE__, __VA_ARGS__)

// Waits until the socket has a datagram (true) or the loop is asked to stop
// (false). A failed poll says true: the receive then says what is wrong.
bool await_request(int socket, int stop_fd) {
    for (;;) {
        pollfd p[2] = {{socket, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready < 0 || p[1].revents == 0;
    }
}

// A receive that keeps failing (a closed socket) must not spin: pause
// briefly, or less when asked to stop. False when asked to stop.
bool pause_after_failure(int stop_fd) {
    pollfd stop{stop_fd, POLLIN, 0};
    return poll(&stop, 1, kFailurePauseMs) == 0;
}

// The answer with code, through the answerer's own sender when it has one.
int answer(const mnx_answerer_t *a, int code) { return a->ack ? a->ack(code) : mnx_answer_ack(a, code); }

bool valid_count(int n) { return n >= 0 && n <= VEK_BUF_SIZE; }

// Accepts (status 0) or refuses (status 22, with its notice) a copy of the
// request's byte count; true when accepted.
bool answer_copy(const mnx_answerer_t *a, const char *what, int ack) {
    message &m = a->proc->kipc.vekmsg.mnxmsg;
    int n = m.m_u.m_m1.m1i1;
    LOOP_TRACE(a, "%s message received bytes:%d\n", what, n);
    bool accepted = valid_count(n);
    if (!accepted) LOOP_NOTICE(a, "%s ERROR nbytes = %d\n", what, n);
    m.m_type = accepted ? 0 : kEinval;
    answer(a, ack);
    return accepted;
}

// Takes the kernel's block of n bytes, which follows the acknowledgement.
void take_block(const mnx_answerer_t *a, int socket) {
    ipc_t *kipc = &a->proc->kipc;
    int n = kipc->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    if (await_request(socket, a->stop_fd)) data_rcv(kipc, a->block, n);
}

// Sends the block of n bytes of the test text, zero-filled past it.
void send_block(const mnx_answerer_t *a) {
    ipc_t *kipc = &a->proc->kipc;
    int n = kipc->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    strncpy(a->block, kCopyoutText, size_t(n));
    data_send(kipc, a->block, n);
}

// Answers the one request in kipc.vekmsg.
void answer_request(const mnx_answerer_t *a, int socket) {
    unsigned code = unsigned(a->proc->kipc.vekmsg.code);
    switch (code) {
    case HELLO:
        LOOP_TRACE(a, "HELLO message received\n");
        answer(a, HELLO_ACK);
        break;
    case COPYIN:
        if (answer_copy(a, "COPYIN", COPYIN_ACK)) take_block(a, socket);
        break;
    case COPYOUT:
        if (answer_copy(a, "COPYOUT", COPYOUT_ACK)) send_block(a);
        break;
    default:
        LOOP_NOTICE(a, "Bad request: %X\n", code);
        break;
    }
}

// False once the socket served is no longer the process's: closed behind
// its back, its number perhaps another file's now, which is never read.
bool still_serving(const mnx_answerer_t *a, int socket) {
    if (a->proc->kipc.socket != socket) return false;
    return a->still_own == nullptr || a->still_own(socket) != 0;
}

}  // namespace

extern "C" int mnx_answer_ack(const mnx_answerer_t *a, int code) {
    vek_msg_t &m = a->proc->kipc.vekmsg;
    vek_container_ack(&m, code, a->proc);
    const char *func = a->ack_func ? a->ack_func : __func__;
    vek_log_trace(module_of(a), func, __LINE__, "code=%X spid=%d seq=%ld p_nr=%d p_enpoint=%d srcdst=%d\n",
                  m.code, m.spid, long(m.seq), m.p_nr, m.p_endpoint, m.srcdst);
    int rcode = ipc_send(&a->proc->kipc);
    if (rcode != 0) vek_log_error(module_of(a), func, __LINE__, "ipc_send rcode=%X\n", rcode);
    return rcode;
}

extern "C" void mnx_answer_loop(const mnx_answerer_t *a) {
    const int socket = a->proc->kipc.socket;  // this loop's; a later bind has a loop of its own
    for (bool first = true;; first = false) {
        if (a->waiting_notice) LOOP_NOTICE(a, "Waiting Request message...\n");
        if (first && a->first_wait) a->first_wait();
        if (!await_request(socket, a->stop_fd) || !still_serving(a, socket)) return;
        if (ipc_rcv(&a->proc->kipc) == 0) {
            answer_request(a, socket);
            continue;
        }
        if (errno == ECONNRESET) return;  // the kernel has ended: nobody will ask
        if (!pause_after_failure(a->stop_fd)) return;
    }
}
