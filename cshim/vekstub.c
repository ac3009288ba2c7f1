/* The system-call stub that the sample vektest carries itself: its own
 * _syscall and a getpid that makes the MINIX call directly. The program
 * defines mnxproc; the runtime, when loaded, binds that same descriptor.
 *
 * Like the runtime's wrappers, the stub asks the process manager only while
 * the runtime has the process bound (otherwise nobody would ever answer, or
 * the program's descriptor holds no channel at all), and makes its call
 * under the runtime's call lock, with the thread's signals held. Both come
 * from the runtime, looked up when first needed: the program links nothing
 * of it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vek/kcall.h"
#include "vek/veklib.h"

typedef int (*bound_fn)(void);
typedef void (*enter_fn)(sigset_t *);
typedef void (*leave_fn)(const sigset_t *);

/* What the runtime offers; all null when it is not loaded. */
static struct {
    int looked;
    bound_fn bound;
    enter_fn enter;
    leave_fn leave;
} runtime;

static void look_up_runtime(void) {
    if (__atomic_load_n(&runtime.looked, __ATOMIC_ACQUIRE)) return;
    runtime.bound = (bound_fn)dlsym(RTLD_DEFAULT, "vek_is_bound");
    runtime.enter = (enter_fn)dlsym(RTLD_DEFAULT, "vek_call_enter");
    runtime.leave = (leave_fn)dlsym(RTLD_DEFAULT, "vek_call_leave");
    __atomic_store_n(&runtime.looked, 1, __ATOMIC_RELEASE);
}

static int bound(void) {
    look_up_runtime();
    return runtime.bound != NULL && runtime.enter != NULL && runtime.leave != NULL &&
           runtime.bound();
}

/* sendrec to who; the reply replaces *msgptr. Returns the reply's m_type, or
 * -1 with errno when it (or the call's status) is negative. */
int _syscall(int who, int syscallnr, message *msgptr) {
    msgptr->m_source = mnxproc.p_endpoint;
    msgptr->m_type = syscallnr;
    int status;
    if (bound()) {
        sigset_t saved;
        runtime.enter(&saved);
        status = mnx_sendrec(who, msgptr, &mnxproc);
        runtime.leave(&saved);
    } else {
        status = -ENOTCONN;
    }
    if (status != 0) msgptr->m_type = status;
    if (msgptr->m_type < 0) {
        errno = -msgptr->m_type;
        return -1;
    }
    return msgptr->m_type;
}

/* GETPID to the process manager: the MINIX pid (the Linux pid, as libc
 * would answer, while the process is not bound). */
pid_t getpid(void) {
    if (!bound()) return (pid_t)syscall(SYS_getpid);
    message m;
    memset(&m, 0, sizeof m);
    return _syscall(PM_PROC_NR, MNX_GETPID, &m);
}
