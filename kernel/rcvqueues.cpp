// The IPC channel's requests between their receive and their service: one
// queue per bound slot, the slots grouped by their binder's Linux user, so
// that no flood, from one user or from many, can hold up another process's
// requests. While little waits, requests are served in the order they came;
// once more than a batch waits, the users with requests take turns (as many
// users as there are, none fixed), and within a user's turn its slots take
// turns, one request each.
//
// A request counts as a slot's when it names the slot by its current
// endpoint and comes from a socket the slot's binding recorded (or is the
// IPC BIND that records one). Anything else comes from a source that is not
// bound, and all such sources share one more queue, served as one more user
// (one queue per socket would be defeated by many sockets). A full queue
// drops what comes next, with a summarised error line: a process waits for
// each answer and has at most its notifications in flight, so only a flood
// fills its queue, and only the flooder loses. The kernel's own user's
// processes (pm and the kernel's tasks) lose nothing: their queues spill
// past the ring.
//
// Receiving costs no allocation and no system call per datagram (a spill
// aside): the queues are fixed rings, and a batch is sorted under one hold
// of the lock. Queues and users with requests waiting are kept in circular
// lists, so a turn costs no scan of the table.
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "servers.h"
#include "vekbinders.h"
#include "vekpidwatch.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("svripc");

namespace {

// Before the IPC server serves a batch it has just received: frees, as for
// a death, the slot of every request's caller whose process has ended, in
// one system call for the whole batch. Callers whose both sockets the
// kernel holds are not looked at: nobody else can send from their ports
// (the pidfd watch frees their slots). Takes kernel_mutex when one has.
void end_dead_callers(const rcv_batch_t &batch)
{
    int callers[RCV_BATCH];
    int n = 0;
    for (int i = 0; i < batch.count; i++) {
        if (batch.len[i] < VEK_MSG_SIZE)
            continue;
        vek_msg_t m;
        std::memcpy(&m, batch.data[i], sizeof m);
        if (!vek_endpoint_in_range(m.p_endpoint))
            continue;
        int slot = vek_endpoint_nr(m.p_endpoint) + NR_TASKS;
        if (slots[slot].binding.both_held.load(std::memory_order_relaxed))
            continue;  // its ports stay the binder's until the slot is freed
        bool seen = false;
        for (int j = 0; j < n && !seen; j++)
            seen = callers[j] == slot;
        if (!seen)
            callers[n++] = slot;
    }
    pidwatch_poll_ended(callers, n);
}

// The table index of the slot whose request m from `from` is, or
// RCV_UNBOUND for a source that is not bound. Caller holds kernel_mutex.
int queue_of(const vek_msg_t &m, const sockaddr_in &from)
{
    if (!vek_endpoint_in_range(m.p_endpoint))
        return RCV_UNBOUND;
    const kproc_t *rp = proc_addr(vek_endpoint_nr(m.p_endpoint));
    if (slot_is_free(rp) || rp->p_endpoint != m.p_endpoint)
        return RCV_UNBOUND;
    bool ipc_half = m.code == BIND && rp->p_ipc_addr.sin_family != AF_INET;
    if (!ipc_half && !vek_same_addr(&rp->p_ipc_addr, &from) &&
        !vek_same_addr(&rp->p_ctrl_addr, &from))
        return RCV_UNBOUND;
    return rp->p_nr + NR_TASKS;
}

// The Linux user of queue k's requests (-1: sources not bound).
long uid_of_queue(int k)
{
    return k == RCV_UNBOUND ? -1 : static_cast<long>(binder_uid(&kproc[k]));
}

// ---- circular lists, by index into an array of records with prev/next ----

// Inserts x just before at in at's circle (x alone when at is -1); the new
// head of the circle: at, or x when the circle was empty.
template <typename T>
int ring_insert(T *a, int at, int x)
{
    if (at < 0) {
        a[x].prev = a[x].next = x;
        return x;
    }
    a[x].next = at;
    a[x].prev = a[at].prev;
    a[a[at].prev].next = x;
    a[at].prev = x;
    return at;
}

// Unlinks x from its circle whose head is at; the new head (-1: empty).
template <typename T>
int ring_remove(T *a, int at, int x)
{
    int next = a[x].next == x ? -1 : a[x].next;
    a[a[x].prev].next = a[x].next;
    a[a[x].next].prev = a[x].prev;
    a[x].prev = a[x].next = -1;
    return at == x ? next : at;
}

// ---- users with requests waiting ----

// The record of user uid among those with requests waiting, or a free one
// given to it and put last in the users' turn.
int user_record(rcv_queues_t *q, long uid)
{
    // The users with requests are few and in their circle: looked for
    // there, not among all the records (most often nobody waits at all).
    if (q->turn >= 0) {
        int u = q->turn;
        do {
            if (q->user[u].uid == uid)
                return u;
            u = q->user[u].next;
        } while (u != q->turn);
    }
    int free_record = -1;
    for (int u = 0; u < RCV_QUEUES && free_record < 0; u++)
        if (q->user[u].turn < 0)
            free_record = u;
    // Every queue with requests has a user, so a queue without one finds
    // a free record.
    assert(free_record >= 0);
    q->user[free_record].uid = uid;
    q->turn = ring_insert(q->user, q->turn, free_record);
    return free_record;
}

// Queue k, which has just got its first request, joins its user's turn,
// last.
void attach(rcv_queues_t *q, int k)
{
    int u = user_record(q, uid_of_queue(k));
    q->queue[k].user = u;
    q->user[u].turn = ring_insert(q->queue, q->user[u].turn, k);
}

// Queue k, now empty, leaves its user's turn, and a user left with no queue
// the users' turn.
void detach(rcv_queues_t *q, int k)
{
    int u = q->queue[k].user;
    q->queue[k].user = -1;
    q->user[u].turn = ring_remove(q->queue, q->user[u].turn, k);
    if (q->user[u].turn < 0)
        q->turn = ring_remove(q->user, q->turn, u);
}

// ---- one queue ----

int queue_len(const rcv_queue_t &k)
{
    return k.count + static_cast<int>(k.spill.size());
}

const rcv_item_t &front(const rcv_queue_t &k)
{
    return k.item[k.head];
}

// Adds it at k's tail: in the ring while there is room and nothing spilled,
// else in the spill, which only the kernel's own user's queues use.
void append(rcv_queue_t &k, const rcv_item_t &it)
{
    if (k.count < RCV_SLOT_LEN && k.spill.empty()) {
        k.item[(k.head + k.count) % RCV_SLOT_LEN] = it;
        k.count++;
    } else {
        k.spill.push_back(it);
    }
}

// Removes k's head; the oldest spilled request moves into the ring.
void pop(rcv_queue_t &k)
{
    k.head = (k.head + 1) % RCV_SLOT_LEN;
    k.count--;
    if (!k.spill.empty()) {
        k.item[(k.head + k.count) % RCV_SLOT_LEN] = k.spill.front();
        k.count++;
        k.spill.pop_front();
    }
}

void push(rcv_queues_t *q, int k, const vek_msg_t &m, const sockaddr_in &from)
{
    rcv_queue_t &u = q->queue[k];
    if (queue_len(u) >= RCV_SLOT_LEN && (k == RCV_UNBOUND || uid_of_queue(k) != q->own_uid)) {
        REFUSAL_AT("svr_rcv", "queue of %s full: datagram dropped: code=%X p_endpoint=%d\n",
                   k == RCV_UNBOUND ? "sources not bound" : "a slot", m.code, m.p_endpoint);
        return;
    }
    if (queue_len(u) == 0)
        attach(q, k);
    append(u, rcv_item_t{m, from, q->arrivals++});
    q->held++;
}

// The queue holding the oldest request; -1 when none waits. Looks only at
// the queues with requests, at most a batch of them while it is used.
int oldest_queue(const rcv_queues_t *q)
{
    int best = -1;
    if (q->turn < 0)
        return best;
    int u = q->turn;
    do {
        int k = q->user[u].turn;
        do {
            if (best < 0 || front(q->queue[k]).arrival < front(q->queue[best]).arrival)
                best = k;
            k = q->queue[k].next;
        } while (k != q->user[u].turn);
        u = q->user[u].next;
    } while (u != q->turn);
    return best;
}

// The queue served next: the one holding the oldest request while at most
// a batch waits, else the turn's user's queue in turn; the turns move on.
int next_queue(rcv_queues_t *q)
{
    if (q->turn < 0)
        return -1;
    if (q->held <= RCV_BATCH)
        return oldest_queue(q);
    rcv_user_t &u = q->user[q->turn];
    int k = u.turn;
    u.turn = q->queue[k].next;
    q->turn = u.next;
    return k;
}

}  // namespace

rcv_queues_t::rcv_queues_t() : own_uid(static_cast<long>(geteuid())) {}

void rcv_admit(rcv_queues_t *q, const rcv_batch_t &b)
{
    // A caller that died may have left its port to someone else before the
    // watch thread ran: its slot is freed before anything is queued.
    end_dead_callers(b);
    std::lock_guard<std::mutex> lock(kernel_mutex);
    for (int i = 0; i < b.count; i++) {
        vek_msg_t m;
        if (svr_record(b.data[i], b.len[i], &m))
            push(q, queue_of(m, b.from[i]), m, b.from[i]);
    }
}

bool rcv_take(rcv_queues_t *q, ipc_t *ipc)
{
    int k = next_queue(q);
    if (k < 0)
        return false;
    rcv_queue_t &u = q->queue[k];
    ipc->vekmsg = front(u).msg;
    ipc->addr = front(u).from;
    pop(u);
    q->held--;
    if (queue_len(u) == 0)
        detach(q, k);
    return true;
}

namespace {

// Batches one receive takes at most before the thread serves again, and
// how many requests it serves before it reads the socket again while a
// flood keeps it full: a request then waits behind few others, and the
// serving never stops for long.
constexpr int DRAIN_BATCHES = 128;
constexpr int DRAIN_EVERY = 8;

// One recvmmsg into b; flags MSG_DONTWAIT to take only what the socket
// holds, else waits for the first datagram. Its result.
int receive_into(ipc_t *ipc, rcv_batch_t *b, int flags)
{
    // The headers point at the batch's own slots: set up once, only the
    // address lengths (which each receive overwrites) every time.
    for (int i = 0; i < RCV_BATCH; i++) {
        if (!b->set_up) {
            b->iov[i] = iovec{b->data[i], sizeof b->data[i]};
            b->hdr[i] = mmsghdr{};
            b->hdr[i].msg_hdr.msg_name = &b->from[i];
            b->hdr[i].msg_hdr.msg_iov = &b->iov[i];
            b->hdr[i].msg_hdr.msg_iovlen = 1;
        }
        b->hdr[i].msg_hdr.msg_namelen = sizeof b->from[i];
    }
    b->set_up = true;
    int n;
    do {
        n = recvmmsg(ipc->socket, b->hdr, RCV_BATCH, flags, nullptr);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; i++)
        b->len[i] = static_cast<int>(b->hdr[i].msg_len);
    b->count = n < 0 ? 0 : n;
    return n;
}

// Reads what the socket holds into the queues, a batch a system call, up
// to DRAIN_BATCHES; with wait, first waits for a datagram when none is
// there. The answers of the requests served so far go out first; the lines
// gathered go out before the thread waits, never later, so that under load
// they share their write with those of the next requests. 0 or the
// receive's result. (The answers are those staged in q->answers.)
int drain(ipc_t *ipc, rcv_queues_t *q, bool wait)
{
    if (q->answers != nullptr)
        flush_sends(q->answers);
    q->since_drain = 0;
    int n = q->more_waiting || !wait ? receive_into(ipc, &q->batch, MSG_DONTWAIT) : -1;
    if (n < 0 && wait) {
        vek_log_flush();
        n = receive_into(ipc, &q->batch, MSG_WAITFORONE);
        if (n < 0) {
            ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", n);
            return n;
        }
    }
    for (int batches = 1; n > 0; batches++) {
        rcv_admit(q, q->batch);
        q->more_waiting = n == RCV_BATCH;
        if (!q->more_waiting || batches == DRAIN_BATCHES)
            return 0;
        n = receive_into(ipc, &q->batch, MSG_DONTWAIT);
    }
    q->more_waiting = false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ERROR_AT("svr_rcv", __LINE__, " recvfrom bytes=%d\n", n);
        return n;
    }
    return 0;
}

}  // namespace

int svr_rcv(ipc_t *ipc, rcv_queues_t *q)
{
    TRACE("code=%X spid=%d seq=%ld\n", ipc->vekmsg.code, ipc->vekmsg.spid,
          static_cast<long>(ipc->vekmsg.seq));
    for (;;) {
        // While only a batch waits it is served whole, as it came; beyond
        // that (a flood) the socket is read every few requests.
        int every = q->held > RCV_BATCH ? DRAIN_EVERY : RCV_BATCH;
        if (q->held == 0 || q->since_drain >= every) {
            int rc = drain(ipc, q, q->held == 0);
            if (rc < 0)
                return rc;
        }
        if (rcv_take(q, ipc)) {
            q->since_drain++;
            return 0;
        }
    }
}
