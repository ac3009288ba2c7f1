// A socket that is not a process's recorded address cannot act for it: it
// names the process's endpoint (and even its expected sequence number), but
// cannot send, receive, unbind, move its IPC address, answer the kernel's
// container requests for it or deliver its copy block. Each refused forgery
// leaves the victim's numbers, state and messages as they were.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

class ImpersonationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(victim.bind("victim"));
        ASSERT_TRUE(partner.bind("MX00031"));
    }

    // The victim's request as the forger builds it: the victim's number,
    // endpoint and expected sequence number, sent from the forger's socket.
    vek_msg_t forged(int code, int srcdst) const
    {
        vek_msg_t m{};
        m.code = code;
        m.spid = victim.spid;
        m.seq = victim.pseq;
        m.p_nr = victim.p_nr;
        m.p_endpoint = victim.endpoint;
        m.srcdst = srcdst;
        m.mnxmsg.m_type = 666;
        return m;
    }

    // Rows of the next table dump: "p_nr hello" of the victim, or -1.
    int victim_hello()
    {
        size_t before = kernel.proc().out().size();
        kernel.proc().signal(SIGUSR1);
        if (!kernel.proc().wait_for_out("lxpid -kseq", 3000))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string text = kernel.proc().out().substr(before);
        size_t at = text.find(" victim");
        if (at == std::string::npos)
            return -1;
        size_t line = text.rfind('\n', at) + 1;
        int lxpid, p_nr, ep, hello;
        long kseq, pseq;
        std::string row = text.substr(text.find(": ", line) + 2);
        if (std::sscanf(row.c_str(), "%d %ld %ld %d %d %d", &lxpid, &kseq, &pseq, &p_nr, &ep,
                        &hello) != 6)
            return -1;
        return hello;
    }

    Kernel kernel;
    RawProc victim, partner;
    RawClient forger;
};

// Send, receive, sendrec and notify in the victim's name from a foreign
// socket are refused EBADSRCDST before their number is examined; nothing
// reaches the partner, and the victim's own next request still carries the
// number the forger tried to use.
TEST_F(ImpersonationTest, ForeignSocketCannotMakeTheVictimsRequests)
{
    // The partner waits for anybody: a forged send would be delivered at once.
    partner.request(RECEIVE, ANY);
    for (int code : {SEND, RECEIVE, SENDREC, NOTIFY}) {
        SCOPED_TRACE("code " + std::to_string(code));
        forger.send(VEK_IPC_PORT, forged(code, partner.endpoint));
        EXPECT_EQ(EBADSRCDST, must_recv(forger, "forged request").code);
    }
    EXPECT_TRUE(partner.silent());
    EXPECT_TRUE(victim.silent());
    // The victim's own send with its number meets the waiting partner.
    victim.request(SEND, partner.endpoint, body(1, 77));
    vek_msg_t got = partner.answer("the victim's message");
    EXPECT_EQ(RECEIVE_ACK, got.code);
    EXPECT_EQ(77, got.mnxmsg.m_u.m_m1.m1i1);
    EXPECT_EQ(victim.endpoint, got.mnxmsg.m_source);
    EXPECT_EQ(SEND_ACK, victim.answer("send ack").code);
}

// A foreign UNBIND naming the victim's slot, from the forger's socket and
// from the victim's own IPC socket, frees nothing.
TEST_F(ImpersonationTest, ForeignSocketCannotUnbindTheVictim)
{
    for (const RawClient *from : {&forger, &victim.ipc}) {
        from->send(VEK_CTRL_PORT, forged(UNBIND, 0));
        EXPECT_EQ(EBADSRCDST, must_recv(*from, "forged unbind").code);
    }
    EXPECT_TRUE(expects_seq(victim, victim.pseq));
    EXPECT_TRUE(victim.unbind());
}

// Once the victim's IPC address is recorded, an IPC BIND from another
// socket, even with the expected number, is refused: messages for the
// victim still go to the victim, and its numbers have not moved.
TEST_F(ImpersonationTest, ForeignSocketCannotMoveTheVictimsIpcAddress)
{
    forger.send(VEK_IPC_PORT, forged(BIND, 0));
    EXPECT_EQ(EBADSRCDST, must_recv(forger, "forged IPC bind").code);
    uint32_t expected = victim.pseq;
    victim.request(RECEIVE, ANY);
    partner.request(SEND, victim.endpoint, body(2, 88));
    vek_msg_t got = victim.answer("message for the victim");
    EXPECT_EQ(RECEIVE_ACK, got.code);
    EXPECT_EQ(expected, got.seq);
    EXPECT_EQ(88, got.mnxmsg.m_u.m_m1.m1i1);
    EXPECT_FALSE(forger.recv(200).has_value());
    EXPECT_EQ(SEND_ACK, partner.answer("send ack").code);
}

// While the kernel awaits the victim's COPYOUT block, a block from another
// socket is not taken for it: the kernel traces the victim's block.
TEST_F(ImpersonationTest, ForeignSocketCannotDeliverTheVictimsCopyBlock)
{
    kernel.proc().signal(SIGUSR1);  // asks every MX process, the partner, for 20 bytes
    vek_msg_t req = must_recv(partner.ctrl, "COPYOUT request");
    ASSERT_EQ(COPYOUT, req.code);
    partner.ctrl.send(VEK_CTRL_PORT, copyout_ack(partner, req, req.mnxmsg.m_u.m_m1.m1i1));
    const char forged_block[] = "FORGEDBLOCKFORGEDBL";
    const char genuine_block[] = "GENUINEBLOCKGENUINE";
    forger.send_to(VEK_CTRL_PORT, forged_block, sizeof forged_block);
    partner.ctrl.send_to(VEK_CTRL_PORT, genuine_block, sizeof genuine_block);
    EXPECT_TRUE(kernel.proc().wait_for_err("data:GENUINEBLOCK", 3000));
    EXPECT_EQ(std::string::npos, kernel.proc().err().find("data:FORGEDBLOCK"));
}

// A COPYOUT_ACK that no COPYOUT asked for, from a socket that is not the
// named process's, must not be served: served, it makes the control loop
// wait for a block that never comes, 2 s per forged datagram, and the binds
// of real processes (which give up after 2 s) fail meanwhile.
TEST_F(ImpersonationTest, ForgedCopyAcknowledgementsDoNotStallTheControlChannel)
{
    RawClient forger2;
    for (const RawClient *from : {&forger, &forger2}) {
        vek_msg_t ack = forged(COPYOUT_ACK, 0);
        ack.seq = 0;
        ack.mnxmsg.m_type = 0;
        ack.mnxmsg.m_u.m_m1.m1i1 = 20;
        from->send(VEK_CTRL_PORT, ack);
    }
    RawClient newcomer;
    auto start = std::chrono::steady_clock::now();
    newcomer.send(VEK_CTRL_PORT, make_bind(getpid(), "MX00032"));
    auto answer = newcomer.recv(5000);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(BIND_ACK, answer->code);
    EXPECT_LT(waited, std::chrono::milliseconds(1000))
        << "a BIND waited behind forged COPYOUT_ACKs";
}

// Between the two halves of a new process's bind, an IPC BIND that names
// the slot by the endpoint of an earlier process there (an older
// generation) must not take the new binding's IPC address: otherwise any
// socket that knows only the slot number takes the newcomer's messages and
// the newcomer's own bind is refused.
TEST_F(ImpersonationTest, StaleEndpointCannotTakeANewBindingsIpcAddress)
{
    ASSERT_TRUE(victim.unbind());
    RawProc newcomer;
    vek_msg_t ack{};
    ASSERT_TRUE(bind_until_slot(victim.p_nr, [&] {
        newcomer.ctrl.send(VEK_CTRL_PORT, make_bind(getpid(), "MX00033"));
        ack = must_recv(newcomer.ctrl, "control bind");
        if (ack.code != BIND_ACK)
            return -1;
        newcomer.p_nr = ack.p_nr;
        if (ack.p_nr != victim.p_nr) {
            EXPECT_TRUE(newcomer.unbind());
        }
        return ack.p_nr;
    })) << "the victim's slot";
    ASSERT_EQ(victim.endpoint + GEN_SIZE, ack.p_endpoint) << "the victim's slot, next generation";
    vek_msg_t stale = make_bind(getpid(), "MX00033", 1);
    stale.p_nr = ack.p_nr;
    stale.p_endpoint = victim.endpoint;  // the slot's previous process
    forger.send(VEK_IPC_PORT, stale);
    EXPECT_NE(BIND_ACK, must_recv(forger, "stale IPC bind").code);
    vek_msg_t own = make_bind(getpid(), "MX00033", 1);
    own.p_nr = ack.p_nr;
    own.p_endpoint = ack.p_endpoint;
    newcomer.ipc.send(VEK_IPC_PORT, own);
    EXPECT_EQ(BIND_ACK, must_recv(newcomer.ipc, "the newcomer's IPC bind").code);
}

// A HELLO_ACK from a foreign socket that names the victim must not count
// as a sign of the victim's life; otherwise anybody keeps a dead process's
// slot taken for ever. Waits for one liveness pass (10 s) to see a count.
TEST_F(ImpersonationTest, ForeignHelloAckDoesNotKeepTheVictimAlive)
{
    int hello = 0;
    for (int i = 0; i < 25 && hello < 1; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        hello = victim_hello();
    }
    ASSERT_GE(hello, 1) << "no liveness pass counted the silent victim";
    vek_msg_t ack = forged(HELLO_ACK, 0);
    ack.seq = 0;
    forger.send(VEK_CTRL_PORT, ack);
    ASSERT_TRUE(kernel.proc().wait_for_out("HELLO ACK received", 2000));
    EXPECT_GE(victim_hello(), hello) << "a forged HELLO_ACK reset the victim's liveness count";
}

}  // namespace
