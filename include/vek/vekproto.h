/* The protocol's shared facts, one home for each: how two socket addresses
 * are compared, how an endpoint maps to a slot and a generation, what a
 * notification is, and the
 * send/receive pair that repeats a call interrupted by a signal. The kernel,
 * vekpm, vektrace, the fuzzer and the libraries all use these. */
#ifndef VEK_VEKPROTO_H
#define VEK_VEKPROTO_H

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "vek/vekminix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Same IPv4 address and port: how the kernel knows that a datagram came from
 * the socket it recorded for a process, and how a process knows that one
 * came from the kernel. */
static inline int vek_same_addr(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

/* The process number an endpoint names by the arithmetic alone:
 * ((endpoint + 4) rem 35539) - 4 with truncating division. Computed wide, so
 * it is defined for every 32-bit value; range checks are the caller's. */
static inline int vek_endpoint_nr(int32_t endpoint)
{
    return (int)(((int64_t)endpoint + NR_TASKS) % GEN_SIZE - NR_TASKS);
}

/* The generation of an endpoint (0 for a system slot's fixed endpoint). */
static inline int vek_endpoint_gen(int32_t endpoint)
{
    return (int)(((int64_t)endpoint + NR_TASKS) / GEN_SIZE);
}

/* True when endpoint names a slot of the table (-4..99) and endpoint + 4
 * does not overflow an int (the kernel counts such an endpoint out of range). */
static inline int vek_endpoint_in_range(int32_t endpoint)
{
    int p = vek_endpoint_nr(endpoint);
    return endpoint <= INT32_MAX - NR_TASKS && p >= -NR_TASKS && p < NR_PROCS;
}

/* The endpoint that the next bind of slot p_nr gives when the slot's current
 * endpoint is current: the fixed number of a system slot, the next
 * generation (1 after the highest) of a user slot. */
static inline int32_t vek_next_endpoint(int32_t current, int p_nr)
{
    int g;
    if (p_nr < FIRST_USER_NR)
        return p_nr;
    g = vek_endpoint_gen(current) + 1;
    if (g > MAX_GEN)
        g = 1;
    return g * GEN_SIZE + p_nr;
}

/* True when a record of this code carries a notification: a RECEIVE_ACK
 * whose m_type is NOTIFY_MESSAGE plus the table index of the notifier that
 * m_source names (the rule beside the protocol table, vek/vekwire.h). */
static inline int vek_is_notification(int32_t code, int32_t m_type, int32_t m_source)
{
    int64_t index = (int64_t)m_type - NOTIFY_MESSAGE;
    if (code != RECEIVE_ACK || index < 0)
        return 0;
    return index < NR_TASKS + NR_PROCS && index == vek_endpoint_nr(m_source) + NR_TASKS;
}

/* True when a message a process received is a notification (the same rule,
 * for a server's receive: what it took was a RECEIVE_ACK). A notification
 * waits for no answer; anything else that a server takes is a request. */
static inline int vek_message_is_notification(const message *m)
{
    return vek_is_notification(RECEIVE_ACK, m->m_type, m->m_source);
}

/* A container's acknowledgement of the kernel's request in *m, rewritten in
 * place: code, the process's pid, number and endpoint, seq and srcdst 0;
 * the carried message stays as it came (the copies put their status in its
 * m_type). The runtime's container thread and vekpm, which answers its own
 * probes, both answer this way. */
static inline void vek_container_ack(vek_msg_t *m, int code, const vek_proc_t *p)
{
    m->code = code;
    m->spid = p->p_pid;
    m->seq = 0;
    m->p_nr = p->p_nr;
    m->p_endpoint = p->p_endpoint;
    m->srcdst = 0;
}

/* sendto() of len bytes to *to, repeated while interrupted by a signal. */
static inline ssize_t vek_sendto(int fd, const void *buf, size_t len, const struct sockaddr_in *to)
{
    ssize_t n;
    do {
        n = sendto(fd, buf, len, 0, (const struct sockaddr *)to, sizeof *to);
    } while (n < 0 && errno == EINTR);
    return n;
}

/* recvfrom() of at most len bytes with flags, the source into *from,
 * repeated while interrupted by a signal. */
static inline ssize_t vek_recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr_in *from)
{
    ssize_t n;
    do {
        socklen_t fromlen = sizeof *from;
        n = recvfrom(fd, buf, len, flags, (struct sockaddr *)from, &fromlen);
    } while (n < 0 && errno == EINTR);
    return n;
}

#ifdef __cplusplus
}
#endif

#endif /* VEK_VEKPROTO_H */
