// Binding calls: make a process known to the kernel and give its slot back.
// Neither hangs: without an answer within kBindWaitMs they fail, so a program
// started without a kernel still runs unbound.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "kcall_kernel.h"
#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

constexpr int kBindWaitMs = VEK_BIND_WAIT_MS;  // the protocol table's wait

// The name travels in m3ca1: up to 8 bytes of p_name, zero-filled after it.
void put_name(vek_msg_t *m, const char *p_name) {
    strncpy(m->mnxmsg.m_u.m_m3.m3ca1, p_name, VEK_NAME_LEN);
}

long long now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// True when the answer in got echoes the request req: the kernel answers a
// BIND with the request itself, its name and descriptor included. Another
// answer is the late one to a socket that had this port before (a flood of
// fresh sockets recycles ports) and is not this process's.
bool answers(const vek_msg_t &req, const vek_msg_t &got) {
    if (req.code != BIND) return true;  // only a BIND names what it can be told by
    return got.srcdst == req.srcdst &&
           memcmp(got.mnxmsg.m_u.m_m3.m3ca1, req.mnxmsg.m_u.m_m3.m3ca1, VEK_NAME_LEN) == 0;
}

// Sends the request in out and waits (bounded) for its answer in in; its
// lines are func's (mnx_bind or mnx_unbind).
int exchange(const char *func, ipc_t *out, ipc_t *in) {
    const vek_msg_t req = out->vekmsg;
    int rcode = ipc_send(out);
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "ipc_send rcode=%X\n", rcode);
        return rcode;
    }
    long long deadline = now_ms() + kBindWaitMs;
    do {
        long long left = deadline - now_ms();
        rcode = left > 0 ? ipc_rcv_timeout(in, int(left)) : VEK_ETIMEDOUT;
        if (rcode == 0 && !answers(req, in->vekmsg))
            TRACE_AT(func, __LINE__, "skipped an answer that is not this BIND's (code=%X srcdst=%d)\n",
                     in->vekmsg.code, in->vekmsg.srcdst);
    } while (rcode == 0 && !answers(req, in->vekmsg));
    if (rcode == VEK_ETIMEDOUT)
        ERROR_AT(func, __LINE__, "no answer from vekkernel at %s within %d ms\n", VEK_HOST, kBindWaitMs);
    else if (rcode != 0 && errno == ECONNREFUSED)  // the host says at once that nobody listens
        ERROR_AT(func, __LINE__, "no answer from vekkernel at %s: nothing listens there\n", VEK_HOST);
    if (rcode != 0) {
        ERROR_AT(func, __LINE__, "ipc_rcv rcode=%X\n", rcode);
        return rcode;
    }
    return 0;
}

// One half of a bind, sent only to a kernel socket that is seen and trusted,
// and its answer believed only when that same socket still holds the
// kernel's address once it came (whoever took the port in between may have
// answered). *kernel: the socket that answered. Nobody at the address is
// -1 with errno ECONNREFUSED, as a datagram the host refused would be (-2,
// -ENOENT, would read as the kernel's ETABLEFULL).
int trusted_exchange(ipc_t *out, ipc_t *in, KernelSocket *kernel) {
    int rcode = kcall_trust_kernel("mnx_bind", out, kernel);
    if (rcode == -ENOENT) {  // no kernel: as when the host refuses the datagram
        errno = ECONNREFUSED;
        return -1;
    }
    if (rcode == 0) rcode = exchange("mnx_bind", out, in);
    if (rcode == 0) rcode = kcall_same_kernel("mnx_bind", out, *kernel);
    return rcode;
}

}  // namespace

extern "C" int mnx_bind(vek_proc_t *mpp) {
    vek_msg_t *m = &mpp->kipc.vekmsg;
    m->code = BIND;
    m->spid = mpp->p_pid;
    m->seq = 0;
    m->p_nr = 0;
    m->p_endpoint = 0;
    m->srcdst = mpp->kipc.socket;  // the kernel checks that descriptor, not the whole table
    put_name(m, mpp->p_name);
    char name[VEK_NAME_LEN + 1];
    TRACE("code=%X spid=%d m3ca1=%s \n", BIND, mpp->p_pid,
          vek_bounded_text(name, sizeof name, mpp->p_name, VEK_NAME_LEN));
    KernelSocket kernel;
    int rcode = trusted_exchange(&mpp->kipc, &mpp->kipc, &kernel);
    if (rcode != 0) return rcode;
    if (m->code != BIND_ACK) {
        ERROR_LINE("code=%X\n", m->code);
        return m->code;
    }
    kcall_watch_kernel(__func__, m->spid, kernel.uid);  // the kernel's pid, in an answer now believed
    mpp->p_nr = m->p_nr;
    mpp->p_endpoint = m->p_endpoint;
    mpp->kseq = 1;
    mpp->pseq = 1;
    TRACE("code=%X p_nr=%d p_endpoint=%d\n", m->code, mpp->p_nr, mpp->p_endpoint);

    // Second half: the kernel learns the address of the IPC socket.
    vek_msg_t *s = &mpp->sipc.vekmsg;
    s->code = BIND;
    s->spid = mpp->p_pid;
    s->p_nr = mpp->p_nr;
    s->p_endpoint = mpp->p_endpoint;
    s->seq = mpp->pseq++;
    s->srcdst = mpp->sipc.socket;
    put_name(s, mpp->p_name);
    rcode = trusted_exchange(&mpp->sipc, &mpp->ripc, &kernel);
    if (rcode != 0) return rcode;
    if (mpp->ripc.vekmsg.code != BIND_ACK) {
        ERROR_LINE("code=%X\n", mpp->ripc.vekmsg.code);
        return mpp->ripc.vekmsg.code;
    }
    return 0;
}

extern "C" int mnx_unbind(vek_proc_t *mpp) {
    TRACE("\n");
    vek_msg_t *m = &mpp->kipc.vekmsg;
    m->code = UNBIND;
    m->spid = mpp->p_pid;
    m->seq = mpp->pseq++;
    m->p_nr = mpp->p_nr;
    m->p_endpoint = mpp->p_endpoint;
    m->srcdst = 0;
    if (kcall_kernel_ended()) {  // whoever holds the port now is not the kernel of the bind
        ERROR_LINE("vekkernel has ended: nothing to unbind\n");
        return -1;
    }
    int rcode = exchange(__func__, &mpp->kipc, &mpp->kipc);
    if (rcode != 0) return rcode;
    if (m->code != UNBIND_ACK) {
        ERROR_LINE("code=%X\n", m->code);
        return m->code;
    }
    TRACE("code=%X p_nr=%d p_endpoint=%d\n", m->code, m->p_nr, m->p_endpoint);
    return 0;
}
