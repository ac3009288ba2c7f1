/* libkcall: the MINIX calls as a process makes them. Each returns 0 on
 * success, the failing transport operation's result, or the code the kernel
 * answered instead of the expected acknowledgement. */
#ifndef VEK_KCALL_H
#define VEK_KCALL_H

#include "vek/vekipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bind the process (control channel, then IPC channel). p_pid and p_name must
 * be set and the channels open. Gives up after 2 s without an answer. */
int mnx_bind(vek_proc_t *mpp);
/* Wait up to timeout_ms (0: look once) until a process that the bind would
 * trust (root's, this user's or VEK_KERNEL_UID's) holds both of the kernel's
 * ports, for a program started before the kernel serves. 0 once it does;
 * VEK_ETIMEDOUT when nobody held them in time; -EPERM when another user's
 * process held them (an error line says whose); another negative number when
 * the host cannot tell. Sends nothing to the kernel and binds nothing. */
int mnx_wait_kernel(int timeout_ms);
/* Give the process's slot back. Gives up after 2 s without an answer. */
int mnx_unbind(vek_proc_t *mpp);
/* Send *m_ptr to dest; blocks until it has been delivered. */
int mnx_send(int dest, message *m_ptr, vek_proc_t *mpp);
/* Send *m_ptr to dest only if dest is waiting for it now; never blocks.
 * ENOTREADY when dest is not waiting (the message is not delivered). Servers
 * answer with it, so that a caller that does not wait cannot hold them up. */
int mnx_sendnb(int dest, message *m_ptr, vek_proc_t *mpp);
/* Receive a message from src (or ANY) into *m_ptr; blocks until one arrives. */
int mnx_receive(int src, message *m_ptr, vek_proc_t *mpp);
/* Send *m_ptr to srcdst and wait for its reply, which replaces *m_ptr. */
int mnx_sendrec(int srcdst, message *m_ptr, vek_proc_t *mpp);
/* Notify dest; never waits. */
int mnx_notify(int dest, message *m_ptr, vek_proc_t *mpp);

/* mnx_sendrec for a client of a service that rs restarts. A refusal with
 * EBADSRCDST (the partner's slot is free: it is being restarted, or it died
 * with the request) is retried with the same message after a pause that
 * doubles from 1 ms up to 20 ms, until deadline_ms milliseconds have passed;
 * then EBADSRCDST is returned. Any other result is returned at once. The
 * deadline bounds the retrying: an attempt in flight waits as mnx_sendrec
 * does. A request that may have been served before its server died can
 * arrive twice: number the requests that must count once. */
int mnx_sendrec_retry(int srcdst, message *m_ptr, int deadline_ms, vek_proc_t *mpp);
/* mnx_receive for a service that rs watches: answers rs's heartbeat pings
 * (notifications from RS_PROC_NR) with a notification back, and returns the
 * first other message, or the first failing result. */
int mnx_service_receive(int src, message *m_ptr, vek_proc_t *mpp);

/* The server helper, for a program not run under vekrun. mnx_open zeroes
 * *mpp, opens its channels, binds it under name (at most 8 bytes; the names
 * of the system processes are for system servers) and starts a thread that
 * answers the kernel's liveness probes and copy requests, as the runtime does
 * for the programs it runs: without it a server that waits long in
 * mnx_receive is declared dead. Returns 0, or the failing step's result with
 * nothing left open (ETABLEFULL when MNX_OPEN_MAX descriptors are open).
 * mnx_close stops that thread, unbinds and closes the channels; 0 or the
 * first failing result. */
#define MNX_OPEN_MAX 16
int mnx_open(const char *name, vek_proc_t *mpp);
int mnx_close(vek_proc_t *mpp);

/* The one answerer of the kernel's requests on a control channel: HELLO is
 * answered HELLO_ACK; COPYIN and COPYOUT of 0 to VEK_BUF_SIZE bytes are
 * accepted (status 0 in m_type) and their block taken into, or sent from,
 * block (COPYOUT sends "ABCDEFGHIJKLMNOPQRS", zero-filled to the size);
 * other sizes are refused with status 22 and no block; any other request is
 * printed ("Bad request: %X") and not answered. mnx_open's thread and the
 * runtime's container thread both run it.
 * Its lines carry module, loop_func (the loop's) and ack_func (the
 * answer's); a null name stands for the library's own. */
typedef struct mnx_answerer {
    vek_proc_t *proc;    /* whose control channel (kipc) is served */
    char *block;         /* VEK_BUF_SIZE bytes: the copies' data */
    int stop_fd;         /* readable once the loop is to end */
    int waiting_notice;  /* non-zero: "Waiting Request message..." before each wait */
    const char *module, *loop_func, *ack_func;
    void (*first_wait)(void);      /* called once, when the loop first waits (or null) */
    int (*still_own)(int socket);  /* 0 ends the loop: the socket is no longer proc's (or null) */
    /* sends each answer (or null: mnx_answer_ack); the runtime passes its
     * send_ack, so that a program's own send_ack is the one called */
    int (*ack)(int code);
} mnx_answerer_t;
/* Serves proc's control channel until stop_fd becomes readable, the socket
 * is closed or replaced, or the kernel has ended. Never stops inside an
 * exchange, so that mnx_unbind then finds the channel unread. */
void mnx_answer_loop(const mnx_answerer_t *a);
/* Rewrites the request in proc->kipc.vekmsg into its answer with code (the
 * process's identity, seq and srcdst 0, the message as it came) and sends it
 * back. 0, or the non-zero result of ipc_send. */
int mnx_answer_ack(const mnx_answerer_t *a, int code);

#ifdef __cplusplus
}
#endif

#endif /* VEK_KCALL_H */
