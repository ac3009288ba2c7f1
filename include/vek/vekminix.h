/* The records, codes and constants shared by the kernel, the libraries and
 * the runtime. Everything that travels is a vek_msg_t: 60 bytes, sent as its
 * memory image (little-endian, 32-bit fields). */
#ifndef VEK_VEKMINIX_H
#define VEK_VEKMINIX_H

#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "minix/ipc.h"
#include "vek/vekwire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The wire's numbers, codes and error codes as the protocol table
 * (vek/vekwire.h) lists them (VEK_HOST comes from there too), and the
 * system's own process numbers and message types. One enumeration, so that
 * C++ may do arithmetic across them. */
#define VEK_WIRE_ENUM_(name, value, ...) name = value,
enum {
    VEK_WIRE_NUMBERS(VEK_WIRE_ENUM_)
    VEK_WIRE_CODES(VEK_WIRE_ENUM_)
    VEK_WIRE_ERRORS(VEK_WIRE_ENUM_)

    /* Process numbers and endpoints. */
    NR_SYS_PROCS = 32,  /* records of the privilege table */
    FIRST_USER_NR = 8,  /* -4..7 are taken by name, 8..99 by anybody */
    MAX_GEN = 60424,    /* after it the generation starts again at 1 */
    CLOCK = -3,         /* endpoint of the clock task */
    SYSTEM = -2,        /* endpoint of the system task */
    PM_PROC_NR = 0,     /* endpoint of the process manager */

    /* Message types the system itself uses. */
    MNX_FORK = 2,          /* m_type of a FORK request to pm */
    MNX_GETPID = 20,       /* m_type of a GETPID request to pm */
    PROC_DEAD = 95,        /* report of a dead process to pm; m1i1 = its p_nr */
    TIMES_CALL = 1561      /* times request to the system task */
};
#undef VEK_WIRE_ENUM_

#define VEK_ADDR_LEN 16    /* sizeof(struct sockaddr_in) */

/* The datagram of both channels. */
typedef struct {
    int32_t code;       /* operation, acknowledgement or error */
    int32_t spid;       /* Linux pid of the sending program */
    uint32_t seq;       /* sequence number */
    int32_t p_nr;       /* process number of the requester */
    int32_t p_endpoint; /* endpoint of the requester */
    int32_t srcdst;     /* the other party, or ANY */
    message mnxmsg;     /* the carried message */
} vek_msg_t;

/* One end of a channel (in memory only). */
typedef struct {
    int socket;
    struct sockaddr_in addr;     /* the peer (see the transport) */
    struct sockaddr_in svr_addr; /* kernel side: the channel's own address */
    int addrlen;                 /* process side: 16 */
    vek_msg_t vekmsg;            /* the datagram in hand */
} ipc_t;

/* A MINIX process as it knows itself (in memory only). */
typedef struct {
    ipc_t kipc;           /* control channel */
    ipc_t sipc;           /* IPC channel, sending end */
    ipc_t ripc;           /* IPC channel, receiving end (same socket as sipc) */
    pid_t p_pid;          /* Linux pid */
    int p_nr;             /* MINIX process number */
    int p_endpoint;       /* MINIX endpoint */
    uint32_t pseq;        /* sequence number of the next request */
    uint32_t kseq;        /* set to 1 by the bind */
    struct sigaction sa;  /* the runtime's SIGUSR1 action */
    char p_name[VEK_NAME_LEN];
} vek_proc_t;

/* One emulated signal disposition. */
typedef struct {
    unsigned int installed; /* 1 once the program registered a handler */
    struct sigaction sa;    /* sa_handler holds the program's handler */
} mnx_sa_t;

#ifdef __cplusplus
}
#endif

VEK_STATIC_ASSERT(sizeof(vek_msg_t) == VEK_MSG_SIZE, "vek_msg_t is 60 bytes");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, seq) == 8, "seq at 8");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, p_endpoint) == 16, "p_endpoint at 16");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, srcdst) == 20, "srcdst at 20");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, mnxmsg) == 24, "mnxmsg at 24");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, mnxmsg.m_u.m_m1.m1i1) == 32, "m1i1 at 32");
VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, mnxmsg.m_u.m_m3.m3ca1) == 44, "m3ca1 at 44");
VEK_STATIC_ASSERT(sizeof(struct sockaddr_in) == VEK_ADDR_LEN, "IPv4 address is 16 bytes");

#endif /* VEK_VEKMINIX_H */
