/* The protocol table: the one home of every fact about the wire. The kernel
 * (its dispatch switches), the libraries, vektrace, vekstorm, the fuzzer,
 * `vekkernel --print-config` (for the shell scripts) and the Wireshark
 * dissector (tools/wireshark/vek.lua.in, filled in by CMake) all take the
 * codes, their names, channels and partners, the waits, the host, the ports
 * and the special endpoints from here. Adding a request code edits this
 * table, its handler, its tests and its docs; no tool.
 *
 * CMake reads this file too (cmake/VekWire.cmake): keep one entry per line,
 * in the forms below, and no semicolon in a meaning. The dissector shows a
 * meaning in its lines, which Wireshark cuts at 240 bytes: keep each under 190. */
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
    X(VEK_COPY_WAIT_MS, 2000, "the kernel awaits the data block a COPYOUT_ACK announced")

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
