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

/* The wire's numbers, codes, error codes and slot states as the protocol
 * table (vek/vekwire.h) lists them (VEK_HOST comes from there too), and the
 * system's own process numbers and message types. One enumeration, so that
 * C++ may do arithmetic across them. */
#define VEK_WIRE_ENUM_(name, value, ...) name = value,
enum {
    VEK_WIRE_NUMBERS(VEK_WIRE_ENUM_)
    VEK_WIRE_CODES(VEK_WIRE_ENUM_)
    VEK_WIRE_ERRORS(VEK_WIRE_ENUM_)
    VEK_WIRE_STATES(VEK_WIRE_ENUM_)

    /* Process numbers and endpoints. */
    NR_SYS_PROCS = 32,  /* records of the privilege table */
    FIRST_USER_NR = 8,  /* -4..7 are taken by name, 8..99 by anybody */
    MAX_GEN = 60424,    /* after it the generation starts again at 1 */
    CLOCK = -3,         /* endpoint of the clock task */
    SYSTEM = -2,        /* endpoint of the system task */
    PM_PROC_NR = 0,     /* endpoint of the process manager */
    RS_PROC_NR = 2,     /* endpoint of the reincarnation server "rs" */
    DS_PROC_NR = 6,     /* endpoint of the data store "ds" */

    /* Message types the system itself uses. */
    MNX_FORK = 2,          /* m_type of a FORK request to pm */
    MNX_GETPID = 20,       /* m_type of a GETPID request to pm */
    PROC_DEAD = 95,        /* report of a dead process to pm; m1i1 = its p_nr */
    TIMES_CALL = 1561,     /* times request to the system task */

    /* Requests to rs. RS_LIST: m1i1 = the index of a service (0, 1, ...);
     * answered 0 with that service as an rs_entry_t in m_u, or -ENOENT
     * past the last one. rs's heartbeat ping is a notification from
     * RS_PROC_NR; the service answers with a notification to it
     * (mnx_service_receive does both halves). */
    RS_LIST = 1700,

    /* Requests to ds; the body of each is a ds_entry_t in m_u. The answer's
     * m_type is 0 or a negative errno: -EPERM (the key is another service's,
     * or the caller holds no system name), -ENOENT (no such key), -ENOSPC
     * (table full), -EINVAL (empty key). */
    DS_PUBLISH = 1800,     /* key, value: set; only the key's owner may change it */
    DS_RETRIEVE = 1801,    /* key: answered with the key and its value */
    DS_DELETE = 1802,      /* key: removed; owner only */
    DS_SUBSCRIBE = 1803,   /* key = a prefix ("" for all): notify me when a match changes */
    DS_CHECK = 1804,       /* what changed? 0 with key and value, DS_DELETED with the key,
                            * or -ENOENT when nothing is left to tell */
    DS_DELETED = 1,        /* m_type of a DS_CHECK answer for a deleted key */

    /* States of a service in an rs_entry_t. */
    RS_STARTING = 0,       /* started, waiting for its first answer */
    RS_RUNNING = 1,
    RS_BACKOFF = 2,        /* ended; restarted when its backoff has passed */
    RS_GIVEN_UP = 3,       /* ended too often: not restarted, its name free */
    RS_DONE = 4,           /* ended as its policy allows: not restarted */
    RS_STOPPING = 5,       /* rs is ending it */

    /* How a service last ended, in an rs_entry_t. */
    RS_END_NONE = 0,       /* has not ended */
    RS_END_EXIT = 1,       /* last_status is its exit status */
    RS_END_SIGNAL = 2,     /* last_status is the signal that ended it */
    RS_END_HUNG = 3        /* missed three heartbeats; rs killed it */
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

/* A ds request's or answer's body, the whole of m_u: a key of up to 16
 * bytes (zero-padded; no terminating zero at 16) and a value of up to 12. */
#define DS_KEY_LEN 16
#define DS_VALUE_LEN 12
typedef struct {
    char key[DS_KEY_LEN];
    unsigned char value[DS_VALUE_LEN];
} ds_entry_t;

/* One service in rs's answer to RS_LIST, the whole of m_u. */
typedef struct {
    char name[VEK_NAME_LEN]; /* its system name, zero-padded */
    int32_t pid;             /* Linux pid of the running incarnation, 0 when none */
    int32_t endpoint;        /* the name's fixed endpoint */
    int16_t state;           /* RS_STARTING ... RS_STOPPING */
    int16_t last_end;        /* RS_END_NONE ... RS_END_HUNG */
    int32_t last_status;     /* exit status or signal of the last end */
    int32_t restarts;        /* restarts so far */
} rs_entry_t;

/* One emulated signal disposition. */
typedef struct {
    unsigned int installed; /* 1 once the program registered a handler */
    struct sigaction sa;    /* sa_handler holds the program's handler */
} mnx_sa_t;

#ifdef __cplusplus
}
#endif

VEK_STATIC_ASSERT(sizeof(vek_msg_t) == VEK_MSG_SIZE, "vek_msg_t is 60 bytes");
/* Every field the protocol table places lies where vek_msg_t has it. */
#define VEK_WIRE_FIELD_AT_(name, member, offset, size, meaning) \
    VEK_STATIC_ASSERT(__builtin_offsetof(vek_msg_t, member) == (offset) && \
                      sizeof(((vek_msg_t *)0)->member) == (size), #name " lies where the table says");
VEK_WIRE_FIELDS(VEK_WIRE_FIELD_AT_)
#undef VEK_WIRE_FIELD_AT_
VEK_STATIC_ASSERT(sizeof(ds_entry_t) == sizeof(((message *)0)->m_u), "a ds entry is one body");
VEK_STATIC_ASSERT(sizeof(rs_entry_t) == sizeof(((message *)0)->m_u), "an rs entry is one body");
VEK_STATIC_ASSERT(sizeof(struct sockaddr_in) == VEK_ADDR_LEN, "IPv4 address is 16 bytes");

#endif /* VEK_VEKMINIX_H */
