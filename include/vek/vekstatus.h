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
 * bits in decimal (4 SENDING, 8 RECEIVING); heard_ms the milliseconds since
 * the last datagram from one of its sockets (or its bind); sendrec 1 when its
 * receive is the reply half of a sendrec; senders the process numbers queued
 * to send to it, oldest first; pending the notifiers whose notification
 * waits for its next receive. A client refused by the owner check gets one
 * line starting "refused:" instead. */
#ifndef VEK_VEKSTATUS_H
#define VEK_VEKSTATUS_H

#define VEK_STATUS_SOCKET "vekkernel-status" /* abstract name, without the leading zero byte */
#define VEK_STATUS_VERSION 1

#endif /* VEK_VEKSTATUS_H */
