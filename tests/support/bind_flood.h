/* The control-channel flood: BINDs naming pid 1 (a process no caller's
 * socket belongs to), sent at a set rate from fresh sockets, so that the
 * kernel learns nothing from a datagram's source it could reuse for the
 * next. Each socket is kept open a while (a ring of them) so that the
 * kernel finds its owner and makes the full check, and none reads its
 * answer. Shared by the trust tests' peer and the bind benchmark. C and C++. */
#ifndef VEK_BIND_FLOOD_H
#define VEK_BIND_FLOOD_H

#include <arpa/inet.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "vek/vekminix.h"

enum { BIND_FLOOD_RING = 4096 };

static inline long long bind_flood_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Sends BINDs naming pid 1 to the kernel's control port at rate a second
 * for ms milliseconds, a fresh socket each; the number sent. */
static inline long bind_flood(long rate, long ms)
{
    static int ring[BIND_FLOOD_RING];
    struct rlimit r;
    int ring_len = BIND_FLOOD_RING;
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
        getrlimit(RLIMIT_NOFILE, &r);
        if (r.rlim_cur < (rlim_t)ring_len + 64) ring_len = (int)r.rlim_cur - 64;
    }
    for (int i = 0; i < ring_len; i++) ring[i] = -1;
    struct sockaddr_in k;
    memset(&k, 0, sizeof k);
    k.sin_family = AF_INET;
    k.sin_port = htons(VEK_CTRL_PORT);
    k.sin_addr.s_addr = inet_addr(VEK_HOST);
    vek_msg_t m;
    memset(&m, 0, sizeof m);
    m.code = BIND;
    m.spid = 1;
    strncpy(m.mnxmsg.m_u.m_m3.m3ca1, "MXflood", VEK_NAME_LEN);
    long long start = bind_flood_now_ns(), end = start + ms * 1000000LL;
    long sent = 0;
    int at = 0;
    for (long long now = start; now < end; now = bind_flood_now_ns()) {
        long due = (long)((now - start) * rate / 1000000000LL);
        if (sent >= due) {
            struct timespec pause = {0, 200000};
            nanosleep(&pause, NULL);
            continue;
        }
        for (; sent < due; sent++) {
            if (ring[at] >= 0) close(ring[at]);
            ring[at] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            if (ring[at] >= 0)
                sendto(ring[at], &m, sizeof m, 0, (struct sockaddr *)&k, sizeof k);
            at = (at + 1) % ring_len;
        }
    }
    for (int i = 0; i < ring_len; i++)
        if (ring[i] >= 0) close(ring[i]);
    return sent;
}

#endif
