/* The protocol table: the one home of every fact about the wire. The kernel
 * (its dispatch switches, its state bits, its system names), the libraries,
 * vektrace, vekps, vekweb, vekstorm, the fuzzer, `vekkernel --print-config`
 * and the files the build writes for the other languages (the Wireshark
 * dissector's vek.lua, share/vek/vekwire.sh for the shell scripts,
 * share/vek/vekwire.py for the Python package) all take the codes, their
 * names, channels and partners, the waits, the host, the ports, the special
 * endpoints, the slot states, the system names and the record's fields from
 * here. Adding a request code edits this table, its handler, its tests and
 * its docs; no tool.
 *
 * One reader turns this file into those other languages, cmake/VekWire.cmake:
 * keep one entry per line, in the forms below, each table's rows right under
 * its #define, and no semicolon in a meaning. The dissector shows a meaning
 * in its lines, which Wireshark cuts at 240 bytes: keep each under 190. */
#ifndef VEK_VEKWIRE_H
#define VEK_VEKWIRE_H

/* Where the kernel listens. */
#define VEK_HOST "127.0.0.222"

/* The numbers of the wire: X(name, value, meaning). */
#define VEK_WIRE_NUMBERS(X) \
    X(VEK_CTRL_PORT, 8000, "control channel: bind, unbind, container requests") \
    X(VEK_IPC_PORT, 8001, "IPC channel: second bind and the message primitives") \
    X(VEK_MSG_SIZE, 60, "every datagram of the protocol but a data block") \
    X(VEK_BUF_SIZE, 4096, "largest COPYIN/COPYOUT data block") \
    X(VEK_NAME_LEN, 8, "p_name in m3ca1: 8 bytes, no terminating zero when full") \
    X(NONE, 0x6ACE, "no process, the result of a failed endpoint lookup") \
    X(ANY, 0x7ACE, "as the source of a RECEIVE: any sender") \
    X(NR_TASKS, 4, "task slots, process numbers -4..-1") \
    X(NR_PROCS, 100, "process slots 0..99") \
    X(GEN_SIZE, 35539, "distance between two generations of a slot's endpoint") \
    X(NOTIFY_MESSAGE, 0x1000, "m_type of a notification: 0x1000 + the notifier's table index") \
    X(VEK_BIND_WAIT_MS, 2000, "the call library awaits each answer to a BIND or UNBIND") \
    X(VEK_BIND_COMPLETE_MS, 4000, "the kernel awaits the IPC half of a bind: twice the above") \
    X(VEK_COPY_WAIT_MS, 2000, "the kernel awaits the data block a COPYOUT_ACK announced") \
    X(VEK_ETIMEDOUT, -110000, "the libraries' result when no answer came in time (a BIND, UNBIND or a wait for the kernel)")

/* The codes of vek_msg_t.code: X(name, value, channel, sender, partner, answer).
 *   channel  CTRL, IPC or BOTH: where the code travels
 *   sender   PROC (the kernel serves it on its channel) or KERNEL
 *   partner  what names the other process: NO_PARTNER, TO_SRCDST (the
 *            destination), FROM_SRCDST (the source, or ANY), FROM_M_SOURCE
 *            (the sender of a delivered message)
 *   answer   the code that answers it (an error code may answer any
 *            request), or NO_ANSWER (an answer itself, or a NOTIFY: it gets
 *            one only when it is refused)
 * An acknowledgement is its request's code with 0x80 set. */
#define VEK_WIRE_CODES(X) \
    X(SEND, 0x1, IPC, PROC, TO_SRCDST, SEND_ACK) \
    X(RECEIVE, 0x2, IPC, PROC, FROM_SRCDST, RECEIVE_ACK) \
    X(SENDREC, 0x3, IPC, PROC, TO_SRCDST, RECEIVE_ACK) \
    X(NOTIFY, 0x4, IPC, PROC, TO_SRCDST, NO_ANSWER) \
    X(SENDNB, 0x6, IPC, PROC, TO_SRCDST, SEND_ACK) \
    X(SEND_ACK, 0x81, IPC, KERNEL, NO_PARTNER, NO_ANSWER) \
    X(RECEIVE_ACK, 0x82, IPC, KERNEL, FROM_M_SOURCE, NO_ANSWER) \
    X(BIND, 0xFF01, BOTH, PROC, NO_PARTNER, BIND_ACK) \
    X(UNBIND, 0xFF02, CTRL, PROC, NO_PARTNER, UNBIND_ACK) \
    X(HELLO, 0xFF03, CTRL, KERNEL, NO_PARTNER, HELLO_ACK) \
    X(COPYIN, 0xFF04, CTRL, KERNEL, NO_PARTNER, COPYIN_ACK) \
    X(COPYOUT, 0xFF05, CTRL, KERNEL, NO_PARTNER, COPYOUT_ACK) \
    X(BIND_ACK, 0xFF81, BOTH, KERNEL, NO_PARTNER, NO_ANSWER) \
    X(UNBIND_ACK, 0xFF82, CTRL, KERNEL, NO_PARTNER, NO_ANSWER) \
    X(HELLO_ACK, 0xFF83, CTRL, PROC, NO_PARTNER, NO_ANSWER) \
    X(COPYIN_ACK, 0xFF84, CTRL, PROC, NO_PARTNER, NO_ANSWER) \
    X(COPYOUT_ACK, 0xFF85, CTRL, PROC, NO_PARTNER, NO_ANSWER)

/* The error codes the kernel answers with: X(name, value, channel, meaning). */
#define VEK_WIRE_ERRORS(X) \
    X(ETABLEFULL, -2, CTRL, "no free slot") \
    X(EBADSEQ, -34, BOTH, "wrong sequence number") \
    X(EBADSRCDST, -103, BOTH, "requester not bound here or naming itself, other party not bound (free slot, other generation, NONE, ANY, out of range), the other party has gone, or a BIND not from the process's own socket") \
    X(ENOTREADY, -106, IPC, "requester already blocked in a send or a receive, or the destination of a SENDNB not waiting for it") \
    X(EBADREQUEST, -110, BOTH, "code not accepted on this channel")

/* The state bits of a slot's p_rts_flags, which the status snapshot shows
 * as they are: X(name, value, meaning). A slot is free when the whole field
 * equals VEK_SLOT_FREE; 0 means bound and ready. */
#define VEK_WIRE_STATES(X) \
    X(VEK_SLOT_FREE, 0x01, "the slot is free: the whole field equals it") \
    X(VEK_SENDING, 0x04, "blocked in a send or the send half of a sendrec") \
    X(VEK_RECEIVING, 0x08, "blocked in a receive or the receive half of a sendrec") \
    X(VEK_REPLY_WAIT, 0x10, "with RECEIVING: a sendrec caller waiting for its reply, which takes only a message from its partner")

/* The system processes, which take a fixed slot by name (a system slot's
 * endpoint is its process number), in the order a bind searches them:
 * X(p_nr, name). A name fits VEK_NAME_LEN. */
#define VEK_WIRE_SYSTEM_NAMES(X) \
    X(-4, "idle") \
    X(-3, "clock") \
    X(-2, "system") \
    X(-1, "kernel") \
    X(0, "pm") \
    X(1, "fs") \
    X(2, "rs") \
    X(6, "ds") \
    X(5, "tty") \
    X(3, "mem") \
    X(4, "log") \
    X(7, "init")

/* Where the fields of the 60-byte record lie, as tools that read its bytes
 * need them: X(name, member of vek_msg_t, offset, size, meaning). The
 * carried message's fields are given by their offset in the record; the
 * compiler checks every row against vek_msg_t (vek/vekminix.h). */
#define VEK_WIRE_FIELDS(X) \
    X(code, code, 0, 4, "operation, acknowledgement or error") \
    X(spid, spid, 4, 4, "Linux pid of the sending program") \
    X(seq, seq, 8, 4, "sequence number") \
    X(p_nr, p_nr, 12, 4, "process number of the requester") \
    X(p_endpoint, p_endpoint, 16, 4, "endpoint of the requester") \
    X(srcdst, srcdst, 20, 4, "the other party, or ANY") \
    X(mnxmsg, mnxmsg, 24, 36, "the carried message") \
    X(m_source, mnxmsg.m_source, 24, 4, "the sender of a delivered message, set by the kernel") \
    X(m_type, mnxmsg.m_type, 28, 4, "request type, the result of an answer, or the status of a copy's acknowledgement") \
    X(m_u, mnxmsg.m_u, 32, 28, "the message's body: seven 32-bit words") \
    X(m1i1, mnxmsg.m_u.m_m1.m1i1, 32, 4, "the byte count n of COPYIN, COPYOUT and their acknowledgements") \
    X(m3ca1, mnxmsg.m_u.m_m3.m3ca1, 44, 14, "the name a BIND carries: its first VEK_NAME_LEN bytes") \
    X(m2l2, mnxmsg.m_u.m_m2.m2l2, 48, 4, "the time stamp of a notification")

/* A notification is a RECEIVE_ACK whose m_type is NOTIFY_MESSAGE plus the
 * table index (p_nr + NR_TASKS, below NR_TASKS + NR_PROCS) of the notifier
 * that m_source names. Any other reply may carry an m_type of
 * NOTIFY_MESSAGE and above (pm answers GETPID with a pid): only the match
 * with m_source's slot tells. Each language has this rule once:
 * vek_is_notification (vek/vekproto.h), the dissector's is_notification,
 * and the Python package's vek._wire.is_notification. */

/* VEK_KERNEL_SERVES_CTRL(X, name, channel, sender) expands X(name) when the
 * kernel serves that code on its control channel (sent by a process, on
 * CTRL or BOTH), and to nothing otherwise; likewise for the IPC channel.
 * Each channel's dispatch switch is generated with them from the table:
 * every code not served there is answered EBADREQUEST. */
#define VEK_KERNEL_SERVES_CTRL(X, name, channel, sender) VEK_IF_##sender##_ON_CTRL_##channel(X(name))
#define VEK_KERNEL_SERVES_IPC(X, name, channel, sender) VEK_IF_##sender##_ON_IPC_##channel(X(name))
#define VEK_IF_PROC_ON_CTRL_CTRL(...) __VA_ARGS__
#define VEK_IF_PROC_ON_CTRL_BOTH(...) __VA_ARGS__
#define VEK_IF_PROC_ON_CTRL_IPC(...)
#define VEK_IF_PROC_ON_IPC_IPC(...) __VA_ARGS__
#define VEK_IF_PROC_ON_IPC_BOTH(...) __VA_ARGS__
#define VEK_IF_PROC_ON_IPC_CTRL(...)
#define VEK_IF_KERNEL_ON_CTRL_CTRL(...)
#define VEK_IF_KERNEL_ON_CTRL_BOTH(...)
#define VEK_IF_KERNEL_ON_CTRL_IPC(...)
#define VEK_IF_KERNEL_ON_IPC_IPC(...)
#define VEK_IF_KERNEL_ON_IPC_BOTH(...)
#define VEK_IF_KERNEL_ON_IPC_CTRL(...)

#endif /* VEK_VEKWIRE_H */
