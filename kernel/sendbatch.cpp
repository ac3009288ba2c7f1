// Sends gathered per thread: while a thread gathers, svr_send stages each
// datagram here and flush_sends hands them all to the host in one sendmmsg.
// The IPC server gathers the answers of every request it took in one
// receive, so that under load one system call carries the datagrams of many
// requests (and even a single SEND's delivery and acknowledgement share
// one); it flushes before it waits, so no answer waits on a new request.
#include <cerrno>
#include <sys/socket.h>

#include "kernel.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("svripc");

namespace {

// Enough for the answers of a full receive batch of requests; a request
// that owes more (a freed slot answers every waiter) flushes on the way.
constexpr int SEND_BATCH = 64;

struct send_batch_t {
    int count = 0;
    int socket = -1;  // every staged datagram leaves by this socket
    mmsghdr hdr[SEND_BATCH];
    iovec iov[SEND_BATCH];
    sockaddr_in to[SEND_BATCH];
    vek_msg_t msg[SEND_BATCH];
    const char *module = nullptr, *func = nullptr;  // whose failures the lines report
};

thread_local send_batch_t *gathering = nullptr;

// One sendmmsg of staged datagrams from first on; how many the host took,
// or the call's negative result when it took none.
int send_some(send_batch_t *b, int first)
{
    int n;
    do {
        n = sendmmsg(b->socket, b->hdr + first, static_cast<unsigned>(b->count - first), 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A staged datagram the host refused: svr_send's line and the dispatcher's,
// as an unstaged send writes them.
void report_failure(const send_batch_t *b, int rc)
{
    ERROR_AT("svr_send", __LINE__, " sendto bytes=%d\n", rc);
    vek_log_error(b->module, b->func, __LINE__, "svr_send rcode=%d", rc);
}

}  // namespace

void gather_sends(const char *module, const char *func)
{
    static thread_local send_batch_t batch;
    batch.module = module;
    batch.func = func;
    gathering = &batch;
}

bool sends_gathered()
{
    return gathering != nullptr;
}

int stage_send(const ipc_t *ipc)
{
    send_batch_t *b = gathering;
    if (b->count == SEND_BATCH || (b->count > 0 && b->socket != ipc->socket))
        flush_sends();
    int i = b->count++;
    b->socket = ipc->socket;
    b->msg[i] = ipc->vekmsg;
    b->to[i] = ipc->addr;
    b->iov[i] = iovec{&b->msg[i], VEK_MSG_SIZE};
    b->hdr[i] = mmsghdr{};
    b->hdr[i].msg_hdr.msg_name = &b->to[i];
    b->hdr[i].msg_hdr.msg_namelen = sizeof b->to[i];
    b->hdr[i].msg_hdr.msg_iov = &b->iov[i];
    b->hdr[i].msg_hdr.msg_iovlen = 1;
    return 0;
}

int flush_sends()
{
    send_batch_t *b = gathering;
    if (b == nullptr)
        return 0;
    int result = 0;
    for (int first = 0; first < b->count;) {
        int n = send_some(b, first);
        if (n > 0) {
            first += n;
            continue;
        }
        // The datagram at first was refused: reported, the rest still go.
        result = n < 0 ? n : -1;
        report_failure(b, result);
        first++;
    }
    b->count = 0;
    return result;
}
