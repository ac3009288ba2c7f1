// A MINIX process played datagram by datagram: its control and IPC sockets
// are two raw clients, so a test can bind it, send any request with any
// sequence number and see exactly which datagrams come back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vek_process.h"

namespace vektest {

// Waits for the answer; fails the test (and gives a refusal code) on silence.
inline vek_msg_t must_recv(const RawClient &c, const char *what, int timeout_ms = 2000)
{
    auto m = c.recv(timeout_ms);
    EXPECT_TRUE(m.has_value()) << "no datagram for " << what;
    if (!m) {
        vek_msg_t none{};
        none.code = 0x7FFFFFFF;
        return none;
    }
    return *m;
}

struct RawProc {
    RawClient ctrl, ipc;
    int p_nr = 0;
    int endpoint = 0;
    uint32_t pseq = 0;
    pid_t spid = getpid();

    // The answer to the BIND req on c within 2 s: a datagram that does not
    // echo its name and descriptor is the late answer to a socket that had
    // this port before (a flood of fresh sockets recycles ports) and is
    // skipped.
    static std::optional<vek_msg_t> bind_answer(const RawClient &c, const vek_msg_t &req)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto a = c.recv(static_cast<int>(left.count()));
            if (!a || (a->srcdst == req.srcdst &&
                       std::memcmp(a->mnxmsg.m_u.m_m3.m3ca1, req.mnxmsg.m_u.m_m3.m3ca1, VEK_NAME_LEN) == 0))
                return a;
        }
    }

    // Both halves of the bind, as the call library does them.
    ::testing::AssertionResult bind(const char *name)
    {
        vek_msg_t first = make_bind(spid, name);
        first.srcdst = ctrl.fd();  // names its socket's descriptor, as the call library does
        ctrl.send(VEK_CTRL_PORT, first);
        auto a = bind_answer(ctrl, first);
        if (!a || a->code != BIND_ACK)
            return ::testing::AssertionFailure() << "control BIND of " << name << " refused: "
                                                 << (a ? std::to_string(a->code) : "no answer");
        p_nr = a->p_nr;
        endpoint = a->p_endpoint;
        pseq = 1;
        vek_msg_t b = make_bind(spid, name, pseq++);
        b.p_nr = p_nr;
        b.p_endpoint = endpoint;
        b.srcdst = ipc.fd();
        ipc.send(VEK_IPC_PORT, b);
        auto c = bind_answer(ipc, b);
        if (!c || c->code != BIND_ACK)
            return ::testing::AssertionFailure() << "IPC BIND of " << name << " refused: "
                                                 << (c ? std::to_string(c->code) : "no answer");
        return ::testing::AssertionSuccess();
    }

    // A request as the call library builds it; the number is spent at once.
    vek_msg_t make(int code, int srcdst, const message &m = {}) 
    {
        vek_msg_t r{};
        r.code = code;
        r.spid = spid;
        r.seq = pseq++;
        r.p_nr = p_nr;
        r.p_endpoint = endpoint;
        r.srcdst = srcdst;
        r.mnxmsg = m;
        return r;
    }

    // Builds and sends a request from the IPC socket; returns it.
    vek_msg_t request(int code, int srcdst, const message &m = {})
    {
        vek_msg_t r = make(code, srcdst, m);
        ipc.send(VEK_IPC_PORT, r);
        return r;
    }

    vek_msg_t answer(const char *what, int timeout_ms = 2000) const
    {
        return must_recv(ipc, what, timeout_ms);
    }

    // True when nothing reaches the IPC socket within ms.
    bool silent(int ms = 200) const { return !ipc.recv(ms).has_value(); }

    ::testing::AssertionResult unbind()
    {
        ctrl.send(VEK_CTRL_PORT, make(UNBIND, 0));
        auto a = ctrl.recv(2000);
        if (!a || a->code != UNBIND_ACK)
            return ::testing::AssertionFailure() << "UNBIND refused";
        return ::testing::AssertionSuccess();
    }
};

// The kernel expects seq n next from p: a self-send carrying n is refused
// for naming itself (so its number was accepted), not as EBADSEQ.
inline ::testing::AssertionResult expects_seq(RawProc &p, uint32_t n)
{
    p.pseq = n;
    p.request(SEND, p.endpoint);
    vek_msg_t r = p.answer("sequence probe");
    if (r.code != EBADSRCDST)
        return ::testing::AssertionFailure() << "seq " << n << " answered " << r.code;
    return ::testing::AssertionSuccess();
}

// Returns once the IPC server has served every request sent to it before:
// it serves in arrival order, and code 0 is answered (EBADREQUEST) without
// touching any state. Needed before a control-channel request (another
// kernel thread) that must come after them.
inline void ipc_barrier()
{
    RawClient c;
    vek_msg_t m{};
    c.send(VEK_IPC_PORT, m);
    EXPECT_EQ(EBADREQUEST, must_recv(c, "IPC barrier").code);
}

// The answer of p's container to the kernel's COPYOUT request req: the
// request back as COPYOUT_ACK with status 0, announcing nbytes.
inline vek_msg_t copyout_ack(const RawProc &p, const vek_msg_t &req, int nbytes)
{
    vek_msg_t ack = req;
    ack.code = COPYOUT_ACK;
    ack.spid = p.spid;
    ack.p_nr = p.p_nr;
    ack.p_endpoint = p.endpoint;
    ack.mnxmsg.m_type = 0;
    ack.mnxmsg.m_u.m_m1.m1i1 = nbytes;
    return ack;
}

// Binds until the kernel gives slot `want` again. A user slot rests for
// 60 ms after its generation began (so that one slot's endpoints cannot
// come round within an hour), and the slot choice passes over it meanwhile:
// a test that needs the slot a process has just left binds until it is
// given. attempt binds once and returns the p_nr it got (giving back any
// other slot itself), or -1 when refused. False after timeout_ms.
inline bool bind_until_slot(int want, const std::function<int()> &attempt, int timeout_ms = 2000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (attempt() == want)
            return true;
        // Polled at a pace: each attempt leaves another slot resting, and
        // attempts in a tight loop would leave none free.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A message with a recognisable body.
inline message body(int type, int i1 = 0)
{
    message m{};
    m.m_type = type;
    m.m_u.m_m1.m1i1 = i1;
    return m;
}

}  // namespace vektest
