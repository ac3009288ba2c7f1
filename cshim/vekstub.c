/* The system-call stub that the sample vektest carries itself: its own
 * _syscall and a getpid that makes the MINIX call directly. The program
 * defines mnxproc; the runtime, when loaded, binds that same descriptor. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "vek/kcall.h"
#include "vek/veklib.h"

/* sendrec to who; the reply replaces *msgptr. Returns the reply's m_type, or
 * -1 with errno when it (or the call's status) is negative. */
int _syscall(int who, int syscallnr, message *msgptr) {
    msgptr->m_source = mnxproc.p_endpoint;
    msgptr->m_type = syscallnr;
    int status = mnx_sendrec(who, msgptr, &mnxproc);
    if (status != 0) msgptr->m_type = status;
    if (msgptr->m_type < 0) {
        errno = -msgptr->m_type;
        return -1;
    }
    return msgptr->m_type;
}

/* GETPID to the process manager: the MINIX pid. */
pid_t getpid(void) {
    message m;
    memset(&m, 0, sizeof m);
    return _syscall(PM_PROC_NR, MNX_GETPID, &m);
}
