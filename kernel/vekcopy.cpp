// The kernel's requests to a process's container (HELLO, COPYIN, COPYOUT)
// and the data transfers that follow an accepted acknowledgement: COPYIN
// sends a block into the process, COPYOUT fetches one from it.
//
// The control loop never waits for a COPYOUT block. A COPYOUT_ACK leaves an
// expected block for its source address with a deadline COPY_WAIT_MS away;
// the loop goes on serving, takes a datagram from that address as the block
// (take_copy_block), and notes an expectation that runs out. A block is
// therefore taken only from the address whose acknowledgement announced it:
// a third process can neither forge it nor have its request swallowed.
// Each slot awaits at most one block (a later acknowledgement replaces its
// expectation), so acknowledgements from one user's many slots cannot use
// up the room that another's block needs. The expectation is the slot's
// own (slot_copy_wait_t), under kernel_mutex: releasing the slot drops it.
// The transfers run on the main thread only.
#include <chrono>
#include <cstring>

#include "tasks.h"
#include "vek/vekipc.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

unsigned long copy_waits_expired = 0;

namespace {

using copy_clock = std::chrono::steady_clock;

constexpr char COPYIN_DATA[] = "1234567890123456789";
constexpr auto COPY_WAIT = std::chrono::milliseconds(VEK_COPY_WAIT_MS);  // how long a block is awaited

char copybuf[VEK_BUF_SIZE];

// The expectation of a block from *from, or null. Caller holds the lock.
slot_copy_wait_t *wait_from(const sockaddr_in &from)
{
    for (slot_t &s : slots)
        if (s.copy_wait.used && vek_same_addr(&s.copy_wait.from, &from))
            return &s.copy_wait;
    return nullptr;
}

}  // namespace

// Composes one container request in a record of its own (the control
// channel's record belongs to the main thread's receive) and sends it from
// the control socket to the
// slot's control address, so the answer comes back on the control channel.
// For COPYIN and COPYOUT the message is a copy of p_message with nbytes in
// m1i1; the slot's own message stays as it is.
int send_container(kproc_t *rp, int code, int nbytes)
{
    vek_msg_t m{};
    m.code = code;
    m.seq = 0;
    m.p_nr = SYSTEM;
    m.p_endpoint = SYSTEM;
    m.srcdst = 0;
    if (code == COPYIN || code == COPYOUT) {
        m.mnxmsg = rp->p_message;
        m.mnxmsg.m_u.m_m1.m1i1 = nbytes;
    }
    replies_t out;
    out.add(svr_channel_socket(SVR_CTRL), rp->p_ctrl_addr, m);
    return send_replies(out, vek_log_module_, __func__);
}

// Sends the n bytes announced by a COPYIN_ACK (the test digits, zero-padded)
// to the acknowledgement's source. 0, the bad count, or the send's result.
int do_copyin(ipc_t *ctrl)
{
    int n = ctrl->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    if (n > VEK_BUF_SIZE || n < 0) {
        ERROR_LINE("COPYIN ERROR nbytes = %d\n", n);
        return n;
    }
    std::memset(copybuf, 0, static_cast<size_t>(n));
    std::memcpy(copybuf, COPYIN_DATA, static_cast<size_t>(n) < sizeof COPYIN_DATA - 1
                                          ? static_cast<size_t>(n) : sizeof COPYIN_DATA - 1);
    char text[VEK_BUF_SIZE + 1];
    TRACE("nbytes=%d data:%s\n", n, vek_bounded_text(text, sizeof text, copybuf, n));
    int rc = svr_data_send(ctrl, copybuf, n);
    if (rc < 0) {
        ERROR_LINE("svr_data_send rcode=%d", rc);
        return rc;
    }
    return 0;
}

// Expects the block of n bytes that a COPYOUT_ACK announced from the
// acknowledgement's own source (the control address of the slot it names);
// the control loop takes it when it comes. 0, the bad count, or -1 when the
// acknowledgement names no bound slot.
int do_copyout(ipc_t *ctrl)
{
    int n = ctrl->vekmsg.mnxmsg.m_u.m_m1.m1i1;
    if (n > VEK_BUF_SIZE || n < 0) {
        ERROR_LINE("COPYOUT ERROR nbytes = %d\n", n);
        return n;
    }
    int p = check_endpoint(ctrl->vekmsg.p_endpoint);
    if (p == NONE) {
        ERROR_LINE("svr_data_rcv rcode=%d: no slot awaits the block\n", -1);
        return -1;
    }
    // The slot's previous expectation, if any, gives way (only the slot's
    // own control address announces its blocks).
    slot_of(proc_addr(p))->copy_wait =
        slot_copy_wait_t{true, ctrl->addr, n, copy_clock::now() + COPY_WAIT};
    return 0;
}

bool take_copy_block(const sockaddr_in &from, const char *data, int len)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    slot_copy_wait_t *w = wait_from(from);
    if (w == nullptr)
        return false;
    int n = len < w->n ? len : w->n;
    std::memset(copybuf, 0, static_cast<size_t>(w->n));
    std::memcpy(copybuf, data, static_cast<size_t>(n));
    char text[VEK_BUF_SIZE + 1];
    TRACE_AT("do_copyout", __LINE__, "nbytes=%d data:%s\n", w->n,
             vek_bounded_text(text, sizeof text, copybuf, static_cast<unsigned>(w->n)));
    w->used = false;
    return true;
}

int expire_copy_waits()
{
    const auto now = copy_clock::now();
    int wait_ms = -1;
    for (slot_t &s : slots) {
        slot_copy_wait_t &w = s.copy_wait;
        if (!w.used)
            continue;
        if (w.deadline <= now) {
            w.used = false;
            copy_waits_expired++;
            ERROR_AT("do_copyout", __LINE__, "svr_data_rcv rcode=%d: no block within %d ms\n",
                     VEK_ETIMEDOUT, static_cast<int>(COPY_WAIT.count()));
            continue;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count();
        if (wait_ms < 0 || left < wait_ms)
            wait_ms = static_cast<int>(left);
    }
    return wait_ms;
}
