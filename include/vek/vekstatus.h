/* The kernel's status socket: a read-only view of the process table for
 * `vekps` and `vekweb`. The kernel listens on a Unix stream socket in the
 * abstract namespace (so one per network namespace, like its UDP ports) and
 * answers each connection from its own user or root with one snapshot of
 * the table, then closes it. It reads nothing from the client, sends no
 * process anything and changes nothing in the table.
 *
 * The snapshot is text, one record per line, fields "key=value" separated
 * by single spaces:
 *   vekstatus 1 kpid=PID uid=UID
 *   slot nr=P ep=E lpid=PID name=HEX flags=F getfrom=E sendto=E kseq=N
 *        pseq=N hello=N dead=N heard_ms=MS sendrec=0|1 senders=P,P,...
 *        pending=P,P,...                       (one line per bound slot)
 *   end
 * name is the slot's name in hex (outside bytes, up to 8); flags the state
 * bits in decimal (4 SENDING, 8 RECEIVING, 16 with RECEIVING: waiting for a
 * sendrec's reply, which no notification completes); heard_ms the milliseconds since
 * the last datagram from one of its sockets (or its bind); sendrec 1 when its
 * receive is the reply half of a sendrec; senders the process numbers queued
 * to send to it, oldest first; pending the notifiers whose notification
 * waits for its next receive. A client refused by the owner check gets one
 * line starting "refused:" instead. */
#ifndef VEK_VEKSTATUS_H
#define VEK_VEKSTATUS_H

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#define VEK_STATUS_SOCKET "vekkernel-status" /* abstract name, without the leading zero byte */
#define VEK_STATUS_VERSION 1

/* Fills *a with the status socket's abstract address (a leading zero byte,
 * then the name); the length to bind or connect with. The kernel, vekps
 * and vekweb all build it here, so that they cannot disagree on it. */
static inline socklen_t vek_status_address(struct sockaddr_un *a)
{
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path + 1, VEK_STATUS_SOCKET, strlen(VEK_STATUS_SOCKET));
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(VEK_STATUS_SOCKET));
}

#endif /* VEK_VEKSTATUS_H */
