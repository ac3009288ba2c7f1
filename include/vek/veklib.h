/* The process runtime: what libveklib.so exports to the programs it is
 * loaded into, to libcshim and to the sample programs. */
#ifndef VEK_VEKLIB_H
#define VEK_VEKLIB_H

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include "vek/vekminix.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_NSIG 65     /* signals 1..65 are routed through the runtime */
#define VEK_NR_CALLS 95 /* MINIX call numbers 0..94 */

typedef int (*lnx_sc_t)(void); /* a libc entry point, kept by MINIX call number */
typedef void (*vek_sighandler_t)(int); /* libc's handler type */

/* The runtime's globals; a program may define its own mnxproc, which then
 * takes precedence (ordinary symbol interposition). */
extern vek_proc_t mnxproc;
extern pthread_t cont_tid;
extern pid_t (*lnx_sc_getpid)(void);
extern lnx_sc_t lnx_sc[VEK_NR_CALLS];
extern struct sigaction lnx_sa[VEK_NSIG];
extern mnx_sa_t mnx_sa[VEK_NSIG];
extern char buffer[VEK_BUF_SIZE];

/* Start-up and shutdown (constructor and destructor of the library). */
void vek_before(void);
void vek_after(void);
void *container_thread(void *arg);
int send_ack(int code);

/* Signal emulation. */
void setSigHandler(int sig);
void defaultSigHandler(int sig);
void handle_SIGINT(void);
void handle_SIGFPE(void);
/* The runtime's own SIGUSR1 handler during start-up. (The kernel's table
 * dump has the same name inside vekkernel, with C++ linkage, declared in
 * its own kernel.h: the two never meet.) */
void sigusr1(int sig);
vek_sighandler_t vek_signal(int sig, vek_sighandler_t func);

/* One MINIX call in flight at a time per process, and none interrupted by a
 * signal handler of the same thread: enter holds every signal of the thread
 * that can be held and takes the call lock; leave gives both back. A program's
 * own _syscall (vektest's) uses them too. */
void vek_call_enter(sigset_t *saved);
void vek_call_leave(const sigset_t *saved);
/* 1 while the process is bound (a child made without the runtime's fork
 * binds afresh first), 0 when MINIX calls would go nowhere. */
int vek_is_bound(void);

/* System-call wrappers: a MINIX system call is a sendrec to a server. */
int _syscall(int who, int syscallnr, message *msgptr);
pid_t _getpid(void);
pid_t _fork(void);

#ifdef __cplusplus
}
#endif

#endif /* VEK_VEKLIB_H */
