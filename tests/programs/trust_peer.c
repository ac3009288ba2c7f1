/* A process the trust tests run, often as another Linux user (setpriv), to
 * act on the kernel with sockets of its own.
 *
 *   trust_peer bind NAME
 *       binds with mnx_bind and prints
 *       "bound p_nr=N endpoint=E ctrl_port=P ipc_port=Q", then waits for ever
 *       (or prints "refused rcode=R" and exits 1).
 *   trust_peer bind-exec NAME
 *       binds as "bind" does and prints the same line, marks its sockets
 *       close-on-exec (as the runtime does) and runs "trust_peer bind
 *       NAME" anew in the same process with a raw execve system call, which
 *       the runtime does not see: the new image binds again under the same pid.
 *   trust_peer send PORT ctrl|ipc CODE SPID SEQ P_NR ENDPOINT SRCDST [NAME]
 *       sends one datagram from a socket bound to local PORT (0: any), with
 *       SPID in spid (0: its own pid), and prints the first answer as
 *       "answer code=C seq=S p_nr=N endpoint=E m_source=M m_type=T", or
 *       "silence" when none comes within 2 s.
 *   trust_peer takeover PORT SEQ P_NR ENDPOINT SRCDST
 *       prints "ready", then tries for up to 5 s to bind local PORT (held
 *       by a victim about to be killed); the moment it can, sends one SEND
 *       from it as ENDPOINT and prints the answer as "send" does (or
 *       "port never free").
 *   trust_peer binds COUNT one|many
 *       sends COUNT control BINDs (named MXhoard) from ONE socket, or from
 *       one socket each ("many"), prints "accepted=A", then waits for ever.
 *   trust_peer flood COUNT DEST
 *       binds (as MXflood), prints "bound p_nr=N endpoint=E" and waits for
 *       SIGUSR1; then sends COUNT requests naming endpoint DEST from its IPC
 *       socket as fast as the host takes them, none waiting for its answer:
 *       code 7, which no channel serves, so that the kernel answers every
 *       one it serves (EBADREQUEST) and the answers show when. Prints
 *       "flooded", collects the answers until 2 s pass without one and
 *       prints "answers=N at=T1,T2,..." with the time each reached its
 *       socket (CLOCK_REALTIME, nanoseconds).
 *   trust_peer squat
 *       plays a kernel that comes and goes: binds both of the kernel's
 *       ports, answers every datagram that reaches them with BIND_ACK (its
 *       own pid in spid), lets both go after a millisecond, leaves them
 *       free for half of one and binds them again, over and over. Prints
 *       "ready" once it first held both, and "requests=N" (the datagrams
 *       that reached it) when SIGTERM ends it.
 *   trust_peer bindflood RATE MS
 *       prints "flooding", sends control BINDs naming pid 1 from fresh
 *       sockets at RATE a second for MS milliseconds (bind_flood.h) and
 *       prints "sent=N rate=R".
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  /* sendmmsg */
#endif
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "bind_flood.h"
#include "vek/kcall.h"

static int local_port(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    memset(&a, 0, sizeof a);
    getsockname(fd, (struct sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

static struct sockaddr_in kernel_addr(int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    return a;
}

static int do_bind_exec(const char *name, char **envp) {
    static vek_proc_t me;
    me.p_pid = getpid();
    memcpy(me.p_name, name, strnlen(name, VEK_NAME_LEN));
    if (ipc_open(&me) != 0) return 2;
    int rc = mnx_bind(&me);
    if (rc != 0) {
        printf("refused rcode=%d\n", rc);
        return 1;
    }
    printf("bound p_nr=%d endpoint=%d ctrl_port=%d ipc_port=%d\n", me.p_nr, me.p_endpoint,
           local_port(me.kipc.socket), local_port(me.ripc.socket));
    fflush(stdout);
    fcntl(me.kipc.socket, F_SETFD, FD_CLOEXEC);
    fcntl(me.ripc.socket, F_SETFD, FD_CLOEXEC);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = '\0';
    char *argv[] = {self, (char *)"bind", (char *)name, NULL};
    syscall(SYS_execve, self, argv, envp);
    perror("execve");
    return 2;
}

static int do_bind(const char *name) {
    static vek_proc_t me;
    me.p_pid = getpid();
    memcpy(me.p_name, name, strnlen(name, VEK_NAME_LEN));
    if (ipc_open(&me) != 0) return 2;
    int rc = mnx_bind(&me);
    if (rc != 0) {
        printf("refused rcode=%d\n", rc);
        return 1;
    }
    printf("bound p_nr=%d endpoint=%d ctrl_port=%d ipc_port=%d\n", me.p_nr, me.p_endpoint,
           local_port(me.kipc.socket), local_port(me.ripc.socket));
    fflush(stdout);
    for (;;) pause();
}

static int wait_answer(int fd, vek_msg_t *m, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    return recv(fd, m, sizeof *m, 0) > 0;
}

static int do_send(char **a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = kernel_addr(atoi(a[0]));
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&me, sizeof me) != 0) {
        perror("bind");
        return 2;
    }
    vek_msg_t m;
    memset(&m, 0, sizeof m);
    m.code = (int32_t)strtol(a[2], NULL, 0);
    m.spid = atoi(a[3]) != 0 ? atoi(a[3]) : getpid();
    m.seq = (uint32_t)strtoul(a[4], NULL, 0);
    m.p_nr = atoi(a[5]);
    m.p_endpoint = atoi(a[6]);
    m.srcdst = atoi(a[7]);
    if (a[8] != NULL) strncpy(m.mnxmsg.m_u.m_m3.m3ca1, a[8], VEK_NAME_LEN);
    struct sockaddr_in k = kernel_addr(strcmp(a[1], "ctrl") == 0 ? VEK_CTRL_PORT : VEK_IPC_PORT);
    sendto(fd, &m, sizeof m, 0, (struct sockaddr *)&k, sizeof k);
    vek_msg_t r;
    memset(&r, 0, sizeof r);
    if (!wait_answer(fd, &r, 2000)) {
        printf("silence\n");
        return 0;
    }
    printf("answer code=%d seq=%u p_nr=%d endpoint=%d m_source=%d m_type=%d\n", r.code, r.seq,
           r.p_nr, r.p_endpoint, r.mnxmsg.m_source, r.mnxmsg.m_type);
    return 0;
}

static int do_takeover(char **a) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = kernel_addr(atoi(a[0]));
    me.sin_addr.s_addr = htonl(INADDR_ANY);
    printf("ready\n");
    fflush(stdout);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (bind(fd, (struct sockaddr *)&me, sizeof me) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 5) {
            printf("port never free\n");
            return 1;
        }
    }
    vek_msg_t m;
    memset(&m, 0, sizeof m);
    m.code = SEND;
    m.spid = getpid();
    m.seq = (uint32_t)strtoul(a[1], NULL, 0);
    m.p_nr = atoi(a[2]);
    m.p_endpoint = atoi(a[3]);
    m.srcdst = atoi(a[4]);
    m.mnxmsg.m_type = 0x5ec;
    struct sockaddr_in k = kernel_addr(VEK_IPC_PORT);
    sendto(fd, &m, sizeof m, 0, (struct sockaddr *)&k, sizeof k);
    vek_msg_t r;
    memset(&r, 0, sizeof r);
    if (!wait_answer(fd, &r, 2000)) {
        printf("silence\n");
        return 0;
    }
    printf("answer code=%d seq=%u\n", r.code, r.seq);
    return 0;
}

static int do_binds(int count, int many) {
    int accepted = 0;
    int fd = -1;
    for (int i = 0; i < count; i++) {
        if (fd < 0 || many) fd = socket(AF_INET, SOCK_DGRAM, 0);
        vek_msg_t m;
        memset(&m, 0, sizeof m);
        m.code = BIND;
        m.spid = getpid();
        strncpy(m.mnxmsg.m_u.m_m3.m3ca1, "MXhoard", VEK_NAME_LEN);
        struct sockaddr_in k = kernel_addr(VEK_CTRL_PORT);
        sendto(fd, &m, sizeof m, 0, (struct sockaddr *)&k, sizeof k);
        vek_msg_t r;
        if (wait_answer(fd, &r, 2000) && r.code == BIND_ACK) accepted++;
    }
    printf("accepted=%d\n", accepted);
    fflush(stdout);
    for (;;) pause();
    return 0;
}

/* Reads answers on fd until wait_ms pass without one or max have come,
 * many a system call (the kernel answers a burst faster than one at a time
 * would take them), noting when each reached the socket. */
static int take_answers(int fd, long long *at, int max, int wait_ms) {
    enum { BATCH = 64 };
    static vek_msg_t a[BATCH];
    static char control[BATCH][64];
    struct mmsghdr h[BATCH];
    struct iovec v[BATCH];
    struct pollfd p = {fd, POLLIN, 0};
    int have = 0;
    while (have < max && poll(&p, 1, wait_ms) > 0) {
        for (int i = 0; i < BATCH; i++) {
            v[i].iov_base = &a[i];
            v[i].iov_len = sizeof a[i];
            memset(&h[i], 0, sizeof h[i]);
            h[i].msg_hdr.msg_iov = &v[i];
            h[i].msg_hdr.msg_iovlen = 1;
            h[i].msg_hdr.msg_control = control[i];
            h[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(fd, h, BATCH, MSG_DONTWAIT, NULL);
        for (int i = 0; i < n && have < max; i++, have++) {
            at[have] = 0;
            for (struct cmsghdr *c = CMSG_FIRSTHDR(&h[i].msg_hdr); c != NULL;
                 c = CMSG_NXTHDR(&h[i].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    struct timespec ts;
                    memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at[have] = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
                }
        }
    }
    return have;
}

static int do_flood(int count, int dest) {
    static vek_proc_t me;
    me.p_pid = getpid();
    memcpy(me.p_name, "MXflood", 7);
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    sigprocmask(SIG_BLOCK, &go, NULL);
    if (ipc_open(&me) != 0) return 2;
    int rc = mnx_bind(&me);
    if (rc != 0) {
        printf("refused rcode=%d\n", rc);
        return 1;
    }
    int fd = me.ripc.socket, on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    printf("bound p_nr=%d endpoint=%d\n", me.p_nr, me.p_endpoint);
    fflush(stdout);
    int sig;
    sigwait(&go, &sig);
    enum { CHUNK = 64 };
    static vek_msg_t m[CHUNK];
    struct mmsghdr h[CHUNK];
    struct iovec iov[CHUNK];
    for (int sent = 0; sent < count;) {
        int n = count - sent < CHUNK ? count - sent : CHUNK;
        for (int i = 0; i < n; i++) {
            memset(&m[i], 0, sizeof m[i]);
            m[i].code = 7;
            m[i].spid = getpid();
            m[i].seq = me.pseq;
            m[i].p_nr = me.p_nr;
            m[i].p_endpoint = me.p_endpoint;
            m[i].srcdst = dest;
            iov[i].iov_base = &m[i];
            iov[i].iov_len = sizeof m[i];
            memset(&h[i], 0, sizeof h[i]);
            h[i].msg_hdr.msg_name = &me.sipc.addr;
            h[i].msg_hdr.msg_namelen = sizeof me.sipc.addr;
            h[i].msg_hdr.msg_iov = &iov[i];
            h[i].msg_hdr.msg_iovlen = 1;
        }
        int k = sendmmsg(fd, h, (unsigned)n, 0);
        if (k <= 0) return 3;
        sent += k;
    }
    printf("flooded\n");
    fflush(stdout);
    long long *at = calloc((size_t)count, sizeof *at);
    int answers = take_answers(fd, at, count, 2000);
    printf("answers=%d at=", answers);
    for (int i = 0; i < answers; i++) printf(i ? ",%lld" : "%lld", at[i]);
    printf("\n");
    fflush(stdout);
    return 0;
}

static volatile sig_atomic_t g_stop;

static void on_term(int sig) {
    (void)sig;
    g_stop = 1;
}

static int bound_port(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = kernel_addr(port);
    if (fd >= 0 && bind(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Answers what waits at fd (-1: nothing) as a kernel would a bind; the
 * number of datagrams taken. */
static long answer_binds(int fd) {
    long n = 0;
    vek_msg_t m;
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    while (fd >= 0 && recvfrom(fd, &m, sizeof m, MSG_DONTWAIT, (struct sockaddr *)&from, &len) > 0) {
        ++n;
        m.code = BIND_ACK;
        m.spid = getpid();
        m.p_nr = 9;
        m.p_endpoint = 9;
        sendto(fd, &m, sizeof m, 0, (struct sockaddr *)&from, len);
        len = sizeof from;
    }
    return n;
}

static int do_squat(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;  /* no SA_RESTART: poll and nanosleep end at once */
    sigaction(SIGTERM, &sa, NULL);
    long requests = 0;
    int said = 0;
    while (!g_stop) {
        int ctrl = bound_port(VEK_CTRL_PORT), ipc = bound_port(VEK_IPC_PORT);
        if (!said && ctrl >= 0 && ipc >= 0) {
            printf("ready\n");
            fflush(stdout);
            said = 1;
        }
        struct pollfd p[2] = {{ctrl, POLLIN, 0}, {ipc, POLLIN, 0}};
        poll(p, 2, 1);
        requests += answer_binds(ctrl) + answer_binds(ipc);
        if (ctrl >= 0) close(ctrl);
        if (ipc >= 0) close(ipc);
        struct timespec free_for = {0, 500000};
        nanosleep(&free_for, NULL);
    }
    printf("requests=%ld\n", requests);
    return 0;
}

static int do_bindflood(long rate, long ms) {
    printf("flooding\n");
    fflush(stdout);
    long long start = bind_flood_now_ns();
    long sent = bind_flood(rate, ms);
    double secs = (double)(bind_flood_now_ns() - start) / 1e9;
    printf("sent=%ld rate=%.0f\n", sent, secs > 0 ? (double)sent / secs : 0.0);
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv, char **envp) {
    if (argc == 2 && strcmp(argv[1], "squat") == 0) return do_squat();
    if (argc == 3 && strcmp(argv[1], "bind-exec") == 0) return do_bind_exec(argv[2], envp);
    if (argc == 3 && strcmp(argv[1], "bind") == 0) return do_bind(argv[2]);
    if (argc >= 10 && strcmp(argv[1], "send") == 0) return do_send(argv + 2);
    if (argc == 7 && strcmp(argv[1], "takeover") == 0) return do_takeover(argv + 2);
    if (argc == 4 && strcmp(argv[1], "binds") == 0)
        return do_binds(atoi(argv[2]), strcmp(argv[3], "many") == 0);
    if (argc == 4 && strcmp(argv[1], "flood") == 0) return do_flood(atoi(argv[2]), atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "bindflood") == 0) return do_bindflood(atol(argv[2]), atol(argv[3]));
    fprintf(stderr, "usage: see the comment at the top of trust_peer.c\n");
    return 2;
}
