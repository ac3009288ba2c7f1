// The server helper: bind a program that is not run under the runtime and
// answer the kernel's requests on its control channel (liveness probes and
// data copies) from a thread of its own, as the runtime's container does.
// Without those answers the kernel declares a server that waits long in a
// receive dead and frees its slot.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

constexpr char kCopyoutText[] = "ABCDEFGHIJKLMNOPQRS";  // the block a COPYOUT gets, as under the runtime
constexpr int kEinval = 22;                            // status of a refused copy
constexpr int kFailurePauseMs = 100;                   // after a failed receive: no spinning

// One descriptor opened by mnx_open: its answering thread and the descriptor
// that asks the thread to stop. The libraries allocate nothing, so the
// records live here.
struct Opened {
    vek_proc_t *proc = nullptr;
    pthread_t thread{};
    int stop_fd = -1;
    bool running = false;  // the thread runs and nobody is closing it
};

Opened g_opened[MNX_OPEN_MAX];
pthread_mutex_t g_opened_lock = PTHREAD_MUTEX_INITIALIZER;

// Waits until the control socket has a datagram (true) or the thread is asked
// to stop (false); timeout_ms -1 waits without limit. The thread never stops
// inside an exchange, so that mnx_unbind finds the channel unread.
bool await_request(const Opened &o, int timeout_ms = -1) {
    for (;;) {
        pollfd p[2] = {{o.proc->kipc.socket, POLLIN, 0}, {o.stop_fd, POLLIN, 0}};
        int ready = poll(p, 2, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        return ready < 0 || p[1].revents == 0;  // a failed poll: the receive says what is wrong
    }
}

bool stop_asked(const Opened &o) {
    pollfd stop{o.stop_fd, POLLIN, 0};
    return poll(&stop, 1, kFailurePauseMs) != 0;
}

// Rewrites the request in kipc.vekmsg into its answer and sends it back.
int answer_with(vek_proc_t *mpp, int code) {
    vek_msg_t &m = mpp->kipc.vekmsg;
    m.code = code;
    m.spid = mpp->p_pid;
    m.seq = 0;
    m.p_nr = mpp->p_nr;
    m.p_endpoint = mpp->p_endpoint;
    m.srcdst = 0;
    int rcode = ipc_send(&mpp->kipc);
    if (rcode != 0) ERROR_AT("answer_kernel", __LINE__, "ipc_send rcode=%X\n", rcode);
    return rcode;
}

// Accepts (status 0) or refuses (status 22) a copy of n bytes; true when accepted.
bool answer_copy(vek_proc_t *mpp, int ack) {
    message &m = mpp->kipc.vekmsg.mnxmsg;
    int n = m.m_u.m_m1.m1i1;
    bool accepted = n >= 0 && n <= VEK_BUF_SIZE;
    TRACE_AT("answer_kernel", __LINE__, "code=%X bytes:%d %s\n", unsigned(mpp->kipc.vekmsg.code), n,
             accepted ? "accepted" : "refused");
    m.m_type = accepted ? 0 : kEinval;
    return answer_with(mpp, ack) == 0 && accepted;
}

// Answers the one request in kipc.vekmsg.
void answer_request(const Opened &o, char *block) {
    vek_proc_t *mpp = o.proc;
    int n = mpp->kipc.vekmsg.mnxmsg.m_u.m_m1.m1i1;
    switch (mpp->kipc.vekmsg.code) {
    case HELLO:
        answer_with(mpp, HELLO_ACK);
        break;
    case COPYIN:
        if (answer_copy(mpp, COPYIN_ACK) && await_request(o)) data_rcv(&mpp->kipc, block, n);
        break;
    case COPYOUT:
        if (!answer_copy(mpp, COPYOUT_ACK)) break;
        strncpy(block, kCopyoutText, size_t(n));
        data_send(&mpp->kipc, block, n);
        break;
    default:
        ERROR_AT("answer_kernel", __LINE__, "Bad request: %X\n", unsigned(mpp->kipc.vekmsg.code));
        break;
    }
}

// Body of the answering thread: serves the control channel until mnx_close
// asks it to stop or the kernel has ended.
void *answer_kernel(void *arg) {
    const Opened &o = *static_cast<Opened *>(arg);
    char block[VEK_BUF_SIZE];
    while (await_request(o)) {
        if (ipc_rcv(&o.proc->kipc) == 0) {
            answer_request(o, block);
        } else if (errno == ECONNRESET || stop_asked(o)) {
            break;
        }
    }
    return nullptr;
}

// The record of mpp, or of a free place when mpp is nullptr; nullptr if none.
Opened *find_opened(const vek_proc_t *mpp) {
    for (Opened &o : g_opened)
        if (o.proc == mpp) return &o;
    return nullptr;
}

// Starts o's thread with every signal blocked: the program's handlers run on
// the program's own threads, never on this one. What mnx_close reads of o is
// written under the lock.
int start_answering(Opened *o) {
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) return -1;
    pthread_mutex_lock(&g_opened_lock);
    o->stop_fd = stop_fd;
    pthread_mutex_unlock(&g_opened_lock);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    int rcode = pthread_create(&thread, nullptr, answer_kernel, o);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rcode != 0) {
        close(stop_fd);
        return -rcode;
    }
    pthread_mutex_lock(&g_opened_lock);
    o->thread = thread;
    o->running = true;
    pthread_mutex_unlock(&g_opened_lock);
    return 0;
}

// Stops the thread of a record that mnx_close has claimed (a copy), then
// frees the record itself.
void stop_answering(const Opened &claimed, Opened *o) {
    uint64_t one = 1;
    if (write(claimed.stop_fd, &one, sizeof one) != sizeof one)
        ERROR_AT("mnx_close", __LINE__, "stop write errno=%d\n", errno);
    pthread_join(claimed.thread, nullptr);
    close(claimed.stop_fd);
    pthread_mutex_lock(&g_opened_lock);
    *o = Opened{};
    pthread_mutex_unlock(&g_opened_lock);
}

// Opens the channels and binds; on failure nothing stays open.
int open_and_bind(const char *name, vek_proc_t *mpp) {
    memset(mpp, 0, sizeof *mpp);
    mpp->p_pid = getpid();
    memcpy(mpp->p_name, name, strnlen(name, VEK_NAME_LEN));  // 8 bytes, no zero needed
    int rcode = ipc_open(mpp);
    if (rcode == 0) rcode = mnx_bind(mpp);
    if (rcode != 0) ipc_close(mpp);
    return rcode;
}

}  // namespace

extern "C" int mnx_open(const char *name, vek_proc_t *mpp) {
    pthread_mutex_lock(&g_opened_lock);
    Opened *o = find_opened(mpp) ? nullptr : find_opened(nullptr);
    if (o) o->proc = mpp;  // taken before the bind, so no other call claims it
    pthread_mutex_unlock(&g_opened_lock);
    if (!o) {
        ERROR_LINE("already open, or %d descriptors open\n", MNX_OPEN_MAX);
        return ETABLEFULL;
    }
    int rcode = open_and_bind(name, mpp);
    if (rcode == 0) {
        rcode = start_answering(o);
        if (rcode != 0) {
            ERROR_LINE("thread start rcode=%d\n", rcode);
            mnx_unbind(mpp);
            ipc_close(mpp);
        }
    }
    if (rcode != 0) {
        pthread_mutex_lock(&g_opened_lock);
        *o = Opened{};
        pthread_mutex_unlock(&g_opened_lock);
    }
    char shown[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
    TRACE("name=%s rcode=%d p_nr=%d p_endpoint=%d\n",
          vek_bounded_text(shown, sizeof shown, mpp->p_name, VEK_NAME_LEN), rcode, mpp->p_nr,
          mpp->p_endpoint);
    return rcode;
}

extern "C" int mnx_close(vek_proc_t *mpp) {
    pthread_mutex_lock(&g_opened_lock);
    Opened *o = find_opened(mpp);
    Opened claimed;
    if (o && o->running) {
        claimed = *o;
        o->running = false;  // a second mnx_close finds nothing to close
    }
    pthread_mutex_unlock(&g_opened_lock);
    if (!claimed.running) {
        ERROR_LINE("not opened with mnx_open\n");
        return EBADSRCDST;
    }
    stop_answering(claimed, o);  // before the unbind, whose answer arrives on the same channel
    int rcode = mnx_unbind(mpp);
    int closed = ipc_close(mpp);
    return rcode != 0 ? rcode : closed;
}
