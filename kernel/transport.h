// The kernel's transport layer, the lowest: its two channels' sockets and
// the datagrams on them (svripc.cpp), the datagrams a handler owes and their
// one way out (replies.cpp), sends staged and sent together (sendbatch.cpp),
// and the summarised lines about refused datagrams (refusals.cpp). It knows
// nothing of the table: what goes out, and to whom, is decided above.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "vek/vekminix.h"

// The table's size, which also bounds what one request owes.
constexpr int NR_SLOTS = NR_TASKS + NR_PROCS;

// The kernel's own pid, set once at start-up before any thread starts;
// every datagram the kernel sends carries it in spid.
extern int kpid;

// ---- replies: the datagrams a handler owes (replies.cpp) ----

// One datagram: the record, the socket of the channel it goes out on, and
// the peer it goes to.
struct reply_t {
    int socket;
    sockaddr_in to;
    vek_msg_t msg;
};

// The datagrams one request owes, in the order they go out: a delivery and
// its acknowledgement are two, a refusal one, a request that blocks none. A
// freed slot adds one answer for each process that waited on it, so one
// request never owes more than a datagram per slot and its own answer.
struct replies_t {
    int count = 0;
    reply_t item[NR_SLOTS + 1];  // left unset: only the first count are read

    void add(int socket, const sockaddr_in &to, const vek_msg_t &msg);
    void append(const replies_t &more);  // more's datagrams after these
    // The request in req sent back to its source under code.
    void answer(const ipc_t *req, int code);
};

struct send_batch_t;

// Sends out's datagrams in order, or stages them in gather (the IPC server's
// batch, sent at its flush) when one is given. A datagram that fails is
// logged once, "svr_send rcode=%d", under the dispatcher's module and
// function; the others still go. 0, or the result of the last send that
// failed (a staged datagram's failure is the flush's).
int send_replies(const replies_t &out, const char *module, const char *func,
                 send_batch_t *gather = nullptr);

// ---- refusals summarised per place (refusals.cpp) ----
// True when a line at (func, line) was already written within this second,
// whatever its source: the caller writes nothing, the line is counted into
// "... N more like this".
bool refusal_repeated(const char *module, const char *func, unsigned line);
// Writes the summaries of the calling thread's past seconds.
void flush_refusals();
// The clock of the summaries, in whole seconds (replaceable for tests).
extern long (*refusal_seconds)();

// An error line about a datagram the kernel refuses or drops: of the
// calling function, of another function of this module, or of a function
// of another module (a handler that runs for another module's loop).
#define REFUSAL_LINE(...) REFUSAL_AT(__func__, __VA_ARGS__)
#define REFUSAL_AT(func, ...) REFUSAL_IN(vek_log_module_, func, __VA_ARGS__)
#define REFUSAL_IN(module, func, ...)                           \
    do {                                                        \
        if (!refusal_repeated(module, func, __LINE__))          \
            vek_log_error(module, func, __LINE__, __VA_ARGS__); \
    } while (0)

// ---- kernel-side transport (svripc.cpp) ----
// The kernel's two channels, by which the datagrams it originates leave.
enum svr_channel_t { SVR_CTRL = 0, SVR_IPC = 1 };
// The socket of a channel: the one svr_open opened, or one a driver of the
// handlers (the fuzzer) hands in with svr_use_sockets. The layers above name
// the channel a datagram belongs to; only this layer holds the sockets.
int svr_channel_socket(svr_channel_t channel);
void svr_use_sockets(int ctrl_socket, int ipc_socket);
int svr_open(ipc_t *ctrl, ipc_t *ipcs);
int svr_send(ipc_t *ipc);
int svr_data_send(ipc_t *ipc, const char *data, int len);
// One datagram of at most size bytes into buf and its source into addr:
// the number of bytes, or the receive's negative result.
int svr_data_rcv(ipc_t *ipc, char *buf, int size);
// Both channels' rule: a datagram of at least 60 bytes is a record (cut to
// 60), a shorter one is dropped with an error line. True with *m filled.
bool svr_record(const char *data, int len, vek_msg_t *m);

// ---- sends gathered and sent together (sendbatch.cpp) ----
// Enough for the answers of a full receive batch of requests; a request
// that owes more (a freed slot answers every waiter) flushes on the way.
constexpr int SEND_BATCH = 64;
// Datagrams staged for one sendmmsg; a staged datagram the host refuses
// is reported as svr_send's error and as "svr_send rcode=%d" under module
// and func.
struct send_batch_t {
    const char *module = nullptr;
    const char *func = nullptr;
    int count = 0;
    int socket = -1;  // every staged datagram leaves by this socket
    mmsghdr hdr[SEND_BATCH];
    iovec iov[SEND_BATCH];
    sockaddr_in to[SEND_BATCH];
    vek_msg_t msg[SEND_BATCH];
    send_batch_t(const char *m, const char *f) : module(m), func(f) {}
    send_batch_t(const send_batch_t &) = delete;  // hdr points into this very record
    send_batch_t &operator=(const send_batch_t &) = delete;
};
// svr_send into b: the datagram in ipc, stamped and traced as svr_send
// does, goes out with b's next flush (or earlier, when b is full).
int svr_send_staged(ipc_t *ipc, send_batch_t *b);
int stage_send(send_batch_t *b, const ipc_t *ipc);
// Sends what b staged, in order, with as few system calls as the host
// allows. 0, or the result of the last datagram refused.
int flush_sends(send_batch_t *b);

// Datagrams received in one system call (recvmmsg).
constexpr int RCV_BATCH = 32;
struct rcv_batch_t {
    int count = 0;
    bool set_up = false;  // hdr and iov point at data and from
    mmsghdr hdr[RCV_BATCH];
    iovec iov[RCV_BATCH];
    int len[RCV_BATCH];
    sockaddr_in from[RCV_BATCH];
    char data[RCV_BATCH][VEK_MSG_SIZE + 1];  // one byte more: a longer one is cut
    rcv_batch_t() = default;
    rcv_batch_t(const rcv_batch_t &) = delete;  // hdr points into this very record
    rcv_batch_t &operator=(const rcv_batch_t &) = delete;
};
