// The IPC channel's requests between their receive and their service, one
// queue per Linux user, so that a flood from one user cannot hold up the
// others: while little waits, requests are served in the order they came;
// once more than a batch waits, the users take turns, one request each.
//
// A request counts as its user's when it names a bound slot by its current
// endpoint and comes from a socket the slot's binding recorded (or is the
// IPC BIND that records one); the user is the binder's. Anything else comes
// from a source that is not bound, and all such sources share one queue
// (one queue per socket would be defeated by many sockets). A full queue
// drops what comes next, with a summarised error line; a user's own
// processes wait for each answer, so only a flood fills a queue.
//
// Receiving costs no allocation and no system call per datagram: the
// queues are fixed rings, and a batch is sorted under one hold of the lock.
#include <cstring>

#include "kernel.h"
#include "vekbinders.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("svripc");

namespace {

constexpr int UNBOUND = RCV_USERS;  // the queue of sources that are not bound

// The user whose request m from `from` is, or -1 for a source that is not
// bound. Caller holds kernel_mutex.
long user_of(const vek_msg_t &m, const sockaddr_in &from)
{
    if (!vek_endpoint_in_range(m.p_endpoint))
        return -1;
    const kproc_t *rp = proc_addr(vek_endpoint_nr(m.p_endpoint));
    if (slot_is_free(rp) || rp->p_endpoint != m.p_endpoint)
        return -1;
    bool ipc_half = m.code == BIND && rp->p_ipc_addr.sin_family != AF_INET;
    if (!ipc_half && !vek_same_addr(&rp->p_ipc_addr, &from) &&
        !vek_same_addr(&rp->p_ctrl_addr, &from))
        return -1;
    return static_cast<long>(binder_uid(rp));
}

// The queue of user uid (-1: not bound): its own, or a free one it takes,
// or, with every queue held by other users, one it shares with them.
int queue_of(rcv_queues_t *q, long uid)
{
    if (uid < 0)
        return UNBOUND;
    int idle = -1;
    for (int i = 0; i < RCV_USERS; i++) {
        if (q->queue[i].count > 0 && q->queue[i].uid == uid)
            return i;
        if (q->queue[i].count == 0 && (idle < 0 || q->queue[i].uid == uid))
            idle = i;
    }
    if (idle < 0)
        return static_cast<int>(uid % RCV_USERS);
    q->queue[idle].uid = uid;
    return idle;
}

void push(rcv_queues_t *q, int k, const vek_msg_t &m, const sockaddr_in &from)
{
    rcv_queue_t &u = q->queue[k];
    if (u.count == RCV_QUEUE_LEN) {
        REFUSAL_AT("svr_rcv", "queue of %s full: datagram dropped: code=%X p_endpoint=%d\n",
                   k == UNBOUND ? "sources not bound" : "a user", m.code, m.p_endpoint);
        return;
    }
    rcv_item_t &it = u.item[(u.head + u.count) % RCV_QUEUE_LEN];
    it.msg = m;
    it.from = from;
    it.arrival = q->arrivals++;
    u.count++;
    q->held++;
}

// The queue served next: the one holding the oldest request while at most
// a batch waits, else the next non-empty one in turn.
int next_queue(rcv_queues_t *q)
{
    int best = -1;
    if (q->held <= RCV_BATCH) {
        for (int i = 0; i <= RCV_USERS; i++) {
            const rcv_queue_t &u = q->queue[i];
            if (u.count > 0 &&
                (best < 0 || u.item[u.head].arrival < q->queue[best].item[q->queue[best].head].arrival))
                best = i;
        }
        return best;
    }
    for (int n = 0; n <= RCV_USERS; n++) {
        int i = (q->turn + n) % (RCV_USERS + 1);
        if (q->queue[i].count > 0) {
            q->turn = (i + 1) % (RCV_USERS + 1);
            return i;
        }
    }
    return -1;
}

}  // namespace

void rcv_admit(rcv_queues_t *q, const rcv_batch_t &b)
{
    // A caller that died may have left its port to someone else before the
    // watch thread ran: its slot is freed before anything is queued.
    end_dead_callers(b);
    std::lock_guard<std::mutex> lock(kernel_mutex);
    for (int i = 0; i < b.count; i++) {
        vek_msg_t m;
        if (svr_record(b.data[i], b.len[i], &m))
            push(q, queue_of(q, user_of(m, b.from[i])), m, b.from[i]);
    }
}

bool rcv_take(rcv_queues_t *q, ipc_t *ipc)
{
    int k = next_queue(q);
    if (k < 0)
        return false;
    rcv_queue_t &u = q->queue[k];
    const rcv_item_t &it = u.item[u.head];
    ipc->vekmsg = it.msg;
    ipc->addr = it.from;
    u.head = (u.head + 1) % RCV_QUEUE_LEN;
    u.count--;
    q->held--;
    return true;
}
