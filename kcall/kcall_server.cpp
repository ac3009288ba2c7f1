// The server helper: bind a program that is not run under the runtime and
// answer the kernel's requests on its control channel (liveness probes and
// data copies) from a thread of its own, as the runtime's container does.
// Without those answers the kernel declares a server that waits long in a
// receive dead and frees its slot.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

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

// Body of the answering thread: the answer loop, under kcall's own names,
// until mnx_close asks it to stop or the kernel has ended.
void *answer_kernel(void *arg) {
    const Opened &o = *static_cast<Opened *>(arg);
    char block[VEK_BUF_SIZE];
    mnx_answerer_t a{};
    a.proc = o.proc;
    a.block = block;
    a.stop_fd = o.stop_fd;
    mnx_answer_loop(&a);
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
