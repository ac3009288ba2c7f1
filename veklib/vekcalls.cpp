// System-call wrappers: getpid and fork become MINIX system calls, a sendrec
// to the process manager (endpoint 0).
//
// They ask the process manager only while the process is bound: a process that
// could not bind (no kernel) gets libc's answers instead of a call that nobody
// would ever answer.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "vek/kcall.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekcalls");

namespace {

// The process makes one MINIX call at a time: its calls share one socket and
// one sequence counter. A call is not reentrant either: while one is in
// flight on a thread, that thread holds every signal that can be held (a
// SIGFPE sent with kill included: its handler may call getpid too), so a
// handler that calls getpid runs after it. A real fault inside the call
// still ends the process: Linux does not hold a fault the thread caused.
pthread_mutex_t g_call_lock = PTHREAD_MUTEX_INITIALIZER;

void hold_signals(sigset_t *saved) {
    sigset_t held;
    sigfillset(&held);
    pthread_sigmask(SIG_BLOCK, &held, saved);
}

// One MINIX call in flight, for the life of a scope.
struct CallLock {
    sigset_t saved;
    CallLock() { vek_call_enter(&saved); }
    ~CallLock() { vek_call_leave(&saved); }
    CallLock(const CallLock &) = delete;
    CallLock &operator=(const CallLock &) = delete;
};

using pid_fn = pid_t (*)(void);

pid_t libc_fork();

// No other thread may be inside a call when the child is made. The child's
// copy of the lock is owned by a thread id that no longer exists there, so it
// starts from a fresh lock instead of unlocking.
pid_t fork_holding_call_lock() {
    sigset_t saved;
    vek_call_enter(&saved);
    pid_t lpid = libc_fork();
    if (lpid == 0) g_call_lock = PTHREAD_MUTEX_INITIALIZER;
    vek_call_leave(&saved);
    return lpid;
}

// libc's own function of that name, kept in lnx_sc under its call number.
pid_fn libc_call(int nr, const char *name) {
    if (lnx_sc[nr] == nullptr) lnx_sc[nr] = reinterpret_cast<lnx_sc_t>(dlsym(RTLD_NEXT, name));
    return reinterpret_cast<pid_fn>(lnx_sc[nr]);
}

pid_t libc_fork() {
    pid_fn f = libc_call(MNX_FORK, "fork");
    if (f == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return f();
}

// Makes this process a MINIX process of its own: its own pid, name and
// channels (the inherited ones are closed: they are the parent's), and, when
// bind is set, its own slot and container thread. Used by the child of fork
// and by a child made without the runtime. Failures are logged; the process
// then runs on without a complete binding (libc's answers).
void become_own_process(bool bind) {
    vekrt::Stage inherited = vekrt::stage();
    vekrt::set_stage(vekrt::Stage::none);
    vekrt::reset_shutdown();
    pid_fn lgetpid = libc_call(MNX_GETPID, "getpid");
    mnxproc.p_pid = lgetpid ? lgetpid() : vekrt::linux_getpid();
    vekrt::forget_minix_pid();  // the parent's is not this process's: an ancestor's now
    vekrt::set_name(mnxproc.p_name, mnxproc.p_pid);
    char name[VEK_NAME_LEN + 1];
    TRACE_AT("_fork", __LINE__, "p_name=%s \n", vek_bounded_text(name, sizeof name, mnxproc.p_name, VEK_NAME_LEN));
    if (inherited >= vekrt::Stage::channels_open) {
        int rcode = vekrt::close_channels();
        if (rcode != 0) {
            ERROR_AT("_fork", __LINE__, "ipc_close error= %d \n", rcode);
            return;
        }
    }
    if (bind) vekrt::attach("_fork");
}

// The pid of the process that claims (and then has claimed) the binding.
std::atomic<pid_t> g_claiming{0};
std::atomic<pid_t> g_claimed{0};

// A process made without the runtime's fork (syscall(SYS_fork), clone,
// daemon()) holds its parent's descriptor: endpoint, counters, sockets. It
// must use none of them. Before its first MINIX call it binds afresh under
// its own name when the parent was bound, and otherwise runs unbound.
void claim_binding() {
    pid_t me = pid_t(syscall(SYS_getpid));
    if (mnxproc.p_pid == me) return;
    pid_t seen = g_claiming.load();
    if (seen != me && g_claiming.compare_exchange_strong(seen, me)) {
        g_call_lock = PTHREAD_MUTEX_INITIALIZER;  // its holder may be a thread of the parent
        become_own_process(vekrt::stage() >= vekrt::Stage::bound);
        g_claimed.store(me);
        return;
    }
    // Another thread of this process is claiming it: wait (bounded, as the bind).
    for (int i = 0; i < 300 && g_claimed.load() != me; ++i) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

constexpr int kTransportFailed = -1;  // a send or receive of the call failed

// One sendrec of a system call with the current binding; its status.
int sendrec_once(int who, int syscallnr, message *msgptr) {
    msgptr->m_source = mnxproc.p_endpoint;
    msgptr->m_type = syscallnr;
    return vekrt::bound() ? mnx_sendrec(who, msgptr, &mnxproc) : -ENOTCONN;
}

}  // namespace

extern "C" void vek_call_enter(sigset_t *saved) {
    hold_signals(saved);
    pthread_mutex_lock(&g_call_lock);
}

extern "C" void vek_call_leave(const sigset_t *saved) {
    pthread_mutex_unlock(&g_call_lock);
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

extern "C" int vek_is_bound(void) {
    claim_binding();
    return vekrt::bound() ? 1 : 0;
}

// A MINIX system call: sendrec to who; the reply replaces *msgptr. Returns the
// reply's m_type, or -1 with errno when it (or the call's status) is negative.
extern "C" int _syscall(int who, int syscallnr, message *msgptr) {
    claim_binding();
    int status;
    {
        CallLock lock;
        vekrt::check_descriptors(true);
        message request = *msgptr;
        status = sendrec_once(who, syscallnr, msgptr);
        if (status == EBADSRCDST || status == kTransportFailed) {
            // The kernel forgot the process (declared it dead) or is gone:
            // bind afresh and try once more (unbound when that fails).
            vekrt::rebind();
            *msgptr = request;
            if (vekrt::bound()) status = sendrec_once(who, syscallnr, msgptr);
        }
    }
    if (status != 0) msgptr->m_type = status;
    if (msgptr->m_type < 0) {
        errno = -msgptr->m_type;
        return -1;
    }
    return msgptr->m_type;
}

// The MINIX pid from the process manager (the Linux pid while unbound).
extern "C" pid_t _getpid(void) {
    claim_binding();
    if (!vekrt::bound()) return vekrt::linux_getpid();
    message m;
    memset(&m, 0, sizeof m);
    pid_t pid = _syscall(PM_PROC_NR, MNX_GETPID, &m);
    if (pid > 0) vekrt::remember_minix_pid(pid);
    return pid;
}

// getpid cannot fail: when the MINIX call does (no process manager, the
// kernel just ended) or the process runs unbound, the answer is the last
// MINIX pid the process manager gave, or the Linux pid. A -1 here became kill(-1, sig) in the callers.
extern "C" pid_t getpid(void) noexcept {
    libc_call(MNX_GETPID, "getpid");
    int saved = errno;  // getpid never sets it
    pid_t pid = _getpid();
    errno = saved;
    if (pid > 0 && vekrt::bound()) return pid;
    pid_t known = vekrt::own_minix_pid();
    return known > 0 ? known : vekrt::linux_getpid();
}

// FORK to the process manager, then the Linux fork. The parent gets the
// child's Linux pid. The child gets 0, as every program expects of fork (the
// process manager's answer would make it take the parent's branch), and
// binds itself anew.
extern "C" pid_t _fork(void) {
    TRACE("FORK WRAPPER\n");
    claim_binding();
    if (!vekrt::bound()) return libc_fork();
    message m;
    memset(&m, 0, sizeof m);
    int mpid = _syscall(PM_PROC_NR, MNX_FORK, &m);
    if (mpid < 0) {
        ERROR_LINE("syscall error=%d\n", mpid);
        return mpid;
    }
    TRACE("MINIX pid=%d\n", mpid);
    pid_t lpid = fork_holding_call_lock();
    TRACE("LINUX pid=%d\n", lpid);
    if (lpid < 0) {
        ERROR_LINE("linux fork error=%d\n", lpid);
        return lpid;
    }
    if (lpid > 0) return lpid;
    become_own_process(true);
    return 0;
}

extern "C" pid_t fork(void) noexcept {
    libc_call(MNX_FORK, "fork");
    pid_t pid = _fork();
    TRACE("FALSO FORK pid=%d\n", pid);
    return pid;
}
