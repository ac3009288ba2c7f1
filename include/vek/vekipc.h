/* libvekipc: the process side of the datagram transport.
 * Every operation returns 0 on success or the failing system call's
 * (negative) result, and repeats a send or receive interrupted by a signal. */
#ifndef VEK_VEKIPC_H
#define VEK_VEKIPC_H

#include "vek/vekminix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Create the process's two unbound sockets and fill kipc, sipc and ripc. */
int ipc_open(vek_proc_t *mpp);
/* Close the IPC socket (shared by sipc and ripc), then the control socket. */
int ipc_close(vek_proc_t *mpp);
/* Send the 60-byte vekmsg to ipc->addr. */
int ipc_send(ipc_t *ipc);
/* Receive one datagram from the kernel's address of the channel into vekmsg;
 * datagrams from any other source are discarded. Blocks without limit. */
int ipc_rcv(ipc_t *ipc);
/* As ipc_rcv, but gives up after timeout_ms milliseconds and returns
 * VEK_ETIMEDOUT; used where waiting forever would hang a program. */
int ipc_rcv_timeout(ipc_t *ipc, int timeout_ms);
/* Watch fd (a pidfd of the kernel's process; -1: none): every receive that
 * waits for the kernel fails (-1, errno ECONNRESET) once fd is readable, so
 * that no call waits for ever on a kernel that has ended. */
void ipc_watch_kernel(int fd);
/* The descriptor watched now, or -1. */
int ipc_kernel_watch(void);
/* The user owning the socket that receives what ipc sends (the kernel's
 * channel): 0 with *uid, -ENOENT when nobody holds the address, or another
 * negative error number when the host cannot tell. */
int ipc_peer_owner(const ipc_t *ipc, uid_t *uid);
/* As ipc_peer_owner, with the socket's inode as well: a socket closed and
 * another bound to the address in its place has another inode. */
int ipc_peer_socket(const ipc_t *ipc, uid_t *uid, unsigned long *inode);
/* Send nbytes raw bytes as one datagram to ipc->addr. */
int data_send(ipc_t *ipc, char *bufptr, int nbytes);
/* Receive one datagram of at most nbytes bytes from the kernel into bufptr. */
int data_rcv(ipc_t *ipc, char *bufptr, int nbytes);

/* VEK_ETIMEDOUT, the result of ipc_rcv_timeout when nobody answered, is a
 * number of the protocol table (vek/vekwire.h). */

#ifdef __cplusplus
}
#endif

#endif /* VEK_VEKIPC_H */
