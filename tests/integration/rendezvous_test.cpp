// The rendezvous against the real kernel: send/receive and sendrec in both
// orders, sender queues, mutual sendrec, notifications, sends to free slots,
// and what happens to processes blocked on a partner that unbinds.
// Raw processes show exactly which datagrams each party gets; the call
// library's threads show the same exchanges through mnx_* calls.
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek/kcall.h"
#include "vek_process.h"

using namespace vektest;

namespace {

constexpr int FORGED = 4711;  // an m_source the kernel must overwrite

class RendezvousTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(a.bind("MX00020"));
        ASSERT_TRUE(b.bind("MX00021"));
        ASSERT_TRUE(c.bind("MX00022"));
    }

    // A message body with a forged sender.
    static message forged(int type)
    {
        message m = body(type, type * 3);
        m.m_source = FORGED;
        return m;
    }

    Kernel kernel;
    RawProc a, b, c;
};

// A sends (or sendrecs) to B; B receives from ANY or from A; either party
// comes first. B's reply to a sendrec is a send.
TEST_F(RendezvousTest, SendAndSendrecMeetAReceiveInEitherOrder)
{
    struct Case {
        int op;
        bool receiver_first;
        bool named;
    };
    for (int op : {SEND, SENDREC})
        for (bool receiver_first : {true, false})
            for (bool named : {false, true}) {
                Case k{op, receiver_first, named};
                SCOPED_TRACE(std::string(op == SEND ? "send" : "sendrec") +
                             (receiver_first ? ", receiver first" : ", sender first") +
                             (named ? ", named source" : ", ANY"));
                int src = k.named ? a.endpoint : ANY;
                vek_msg_t rcv{}, snd{};
                if (k.receiver_first) {
                    rcv = b.request(RECEIVE, src);
                    EXPECT_TRUE(b.silent(100));
                    snd = a.request(k.op, b.endpoint, forged(k.op * 10));
                } else {
                    snd = a.request(k.op, b.endpoint, forged(k.op * 10));
                    EXPECT_TRUE(a.silent(100));
                    rcv = b.request(RECEIVE, src);
                }
                vek_msg_t got = b.answer("delivery");
                EXPECT_EQ(RECEIVE_ACK, got.code);
                EXPECT_EQ(rcv.seq, got.seq);
                EXPECT_EQ(a.endpoint, got.mnxmsg.m_source);
                EXPECT_EQ(k.op * 10, got.mnxmsg.m_type);
                EXPECT_EQ(k.op * 30, got.mnxmsg.m_u.m_m1.m1i1);
                EXPECT_EQ(kernel.proc().pid(), got.spid);
                if (k.op == SEND) {
                    vek_msg_t ack = a.answer("send ack");
                    EXPECT_EQ(SEND_ACK, ack.code);
                    EXPECT_EQ(snd.seq, ack.seq);
                    continue;
                }
                // The sendrec caller hears nothing until the reply.
                EXPECT_TRUE(a.silent());
                vek_msg_t reply = b.request(SEND, a.endpoint, forged(77));
                vek_msg_t r = a.answer("reply");
                EXPECT_EQ(RECEIVE_ACK, r.code);
                EXPECT_EQ(snd.seq, r.seq);
                EXPECT_EQ(b.endpoint, r.mnxmsg.m_source);
                EXPECT_EQ(77, r.mnxmsg.m_type);
                EXPECT_EQ(reply.seq, b.answer("reply ack").seq);
                EXPECT_TRUE(a.silent()) << "a sendrec gets exactly one datagram";
            }
}

// Blocked senders are taken oldest first by a receive from ANY; a receive
// from a named source takes that one and leaves the others in order.
TEST_F(RendezvousTest, QueuedSendersAreTakenInOrderOrByName)
{
    RawProc d;
    ASSERT_TRUE(d.bind("MX00023"));
    struct Case {
        const char *what;
        std::vector<RawProc *> order;  // which sender each successive receive names (null: ANY)
        std::vector<RawProc *> want;
    } cases[] = {
        {"ANY, ANY, ANY", {nullptr, nullptr, nullptr}, {&a, &c, &d}},
        {"named last, then ANY", {&d, nullptr, nullptr}, {&d, &a, &c}},
        {"named middle, named first, ANY", {&c, &a, nullptr}, {&c, &a, &d}},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (RawProc *s : {&a, &c, &d})
            s->request(SEND, b.endpoint, body(s->p_nr));
        for (size_t i = 0; i < k.order.size(); i++) {
            b.request(RECEIVE, k.order[i] ? k.order[i]->endpoint : ANY);
            vek_msg_t got = b.answer("queued delivery");
            EXPECT_EQ(k.want[i]->endpoint, got.mnxmsg.m_source) << "receive " << i;
            EXPECT_EQ(k.want[i]->p_nr, got.mnxmsg.m_type);
            EXPECT_EQ(SEND_ACK, k.want[i]->answer("ack").code);
        }
    }
}

// Processes blocked in sendrecs to each other wait for good, and a third
// process that sends to either of them is queued, not delivered.
TEST_F(RendezvousTest, MutualSendrecBlocksBoth)
{
    a.request(SENDREC, b.endpoint, body(1));
    b.request(SENDREC, a.endpoint, body(2));
    c.request(SEND, a.endpoint, body(3));
    EXPECT_TRUE(a.silent(300));
    EXPECT_TRUE(b.silent(50));
    EXPECT_TRUE(c.silent(50));
}

// A waiting receive from ANY or from the notifier gets the notification at
// once; a process that is not waiting or waits for another source gets it,
// kept pending, at its next receive from ANY (before any other message).
// The notifier gets nothing either way.
TEST_F(RendezvousTest, NotifyIsDeliveredToAWaitingProcessOrKeptPending)
{
    message m = forged(55);
    m.m_u.m_m2.m2l1 = 31;
    struct Case {
        const char *what;
        int receive_from;  // 0: B does not receive first
        bool at_once;
    } cases[] = {
        {"waiting for ANY", ANY, true},
        {"waiting for the notifier", -1, true},
        {"waiting for someone else", -2, false},
        {"not waiting", 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int from = k.receive_from == -1 ? a.endpoint : k.receive_from == -2 ? c.endpoint
                                                                            : k.receive_from;
        vek_msg_t rcv{};
        if (from != 0)
            rcv = b.request(RECEIVE, from);
        a.request(NOTIFY, b.endpoint, m);
        EXPECT_TRUE(a.silent(100)) << "the notifier is never answered";
        if (!k.at_once) {
            EXPECT_TRUE(b.silent());
            if (from != 0) {  // C's message completes the receive that waits for C
                c.request(SEND, b.endpoint, body(9));
                EXPECT_EQ(c.endpoint, b.answer("C's message").mnxmsg.m_source);
                EXPECT_EQ(SEND_ACK, c.answer("C's ack").code);
            }
            c.request(SEND, b.endpoint, body(10));  // queued behind the notification
            rcv = b.request(RECEIVE, ANY);
        }
        vek_msg_t got = b.answer("notification");
        EXPECT_EQ(RECEIVE_ACK, got.code);
        EXPECT_EQ(rcv.seq, got.seq);
        EXPECT_EQ(a.endpoint, got.mnxmsg.m_source);
        EXPECT_EQ(NOTIFY_MESSAGE + a.p_nr + NR_TASKS, got.mnxmsg.m_type);
        if (k.at_once) {
            EXPECT_EQ(31, got.mnxmsg.m_u.m_m2.m2l1);  // the rest of the body as sent
        }
        EXPECT_GE(got.mnxmsg.m_u.m_m2.m2l2, 0);   // the kernel's uptime
        EXPECT_LT(got.mnxmsg.m_u.m_m2.m2l2, 60);
        if (!k.at_once) {
            b.request(RECEIVE, ANY);
            EXPECT_EQ(10, b.answer("C's queued message").mnxmsg.m_type);
            EXPECT_EQ(SEND_ACK, c.answer("C's ack").code);
        }
    }
}

// A request naming a free slot gets no answer, but its number is spent.
TEST_F(RendezvousTest, SendToAFreeSlotIsRefusedAndSpendsTheNumber)
{
    uint32_t seq = a.request(SEND, GEN_SIZE + 50, body(1)).seq;
    vek_msg_t r = a.answer("refusal");
    EXPECT_EQ(EBADSRCDST, r.code);
    EXPECT_EQ(seq, r.seq);
    EXPECT_TRUE(kernel.proc().wait_for_err("Bad destination endpoint rcode=27342", 2000));
    EXPECT_TRUE(expects_seq(a, seq + 1));
}

// When a process unbinds, those queued to send to it and those waiting to
// receive from it by name (a sendrec caller awaiting its reply included)
// are answered EBADSRCDST with the number of their pending request, and
// can make requests again. A process that unbinds while queued leaves the
// queue: its message is never delivered.
TEST_F(RendezvousTest, UnbindReleasesThoseBlockedOnTheProcess)
{
    RawProc d, e, f;
    ASSERT_TRUE(d.bind("MX00024"));
    ASSERT_TRUE(e.bind("MX00025"));
    ASSERT_TRUE(f.bind("MX00026"));
    vek_msg_t queued = a.request(SEND, b.endpoint, body(1));
    vek_msg_t waiting = c.request(RECEIVE, b.endpoint);
    e.request(RECEIVE, ANY);
    d.request(RECEIVE, ANY);
    vek_msg_t replying = f.request(SENDREC, d.endpoint, body(2));  // delivered to d
    EXPECT_EQ(RECEIVE_ACK, d.answer("sendrec delivery").code);
    vek_msg_t asking = d.request(SENDREC, b.endpoint, body(3));    // queued at b

    ipc_barrier();
    ASSERT_TRUE(b.unbind());
    for (auto [p, req] : {std::pair{&a, queued}, {&c, waiting}, {&d, asking}}) {
        vek_msg_t r = p->answer("release");
        EXPECT_EQ(EBADSRCDST, r.code);
        EXPECT_EQ(req.seq, r.seq);
        EXPECT_TRUE(expects_seq(*p, p->pseq)) << "released process can request again";
    }
    EXPECT_TRUE(e.silent(100)) << "a receive from ANY is not about b";

    // d was f's partner: d leaves, f's wait for the reply ends the same way.
    ASSERT_TRUE(d.unbind());
    vek_msg_t r = f.answer("sendrec caller released");
    EXPECT_EQ(EBADSRCDST, r.code);
    EXPECT_EQ(replying.seq, r.seq);

}

TEST_F(RendezvousTest, SenderThatUnbindsWhileQueuedLeavesTheQueue)
{
    a.request(SEND, b.endpoint, body(1));
    c.request(SEND, b.endpoint, body(2));
    ipc_barrier();
    ASSERT_TRUE(a.unbind());
    b.request(RECEIVE, ANY);
    EXPECT_EQ(c.endpoint, b.answer("the sender still queued").mnxmsg.m_source);
    EXPECT_EQ(SEND_ACK, c.answer("ack").code);
    b.request(RECEIVE, ANY);
    EXPECT_TRUE(b.silent(300)) << "the message of a process that left was delivered";
}

// The same exchanges through the call library, each party a thread with
// sockets of its own: a sendrec answered by a send, a forged m_source
// replaced, then a notification to the server waiting for ANY.
TEST_F(RendezvousTest, CallLibraryThreadsMeetThroughTheKernel)
{
    auto open_bound = [](vek_proc_t *p, const char *name) {
        EXPECT_EQ(0, ipc_open(p));
        p->p_pid = getpid();
        std::memcpy(p->p_name, name, strnlen(name, VEK_NAME_LEN));
        return mnx_bind(p);
    };
    vek_proc_t srv{}, cli{};
    ASSERT_EQ(0, open_bound(&srv, "MXsrv"));
    ASSERT_EQ(0, open_bound(&cli, "MXcli"));
    auto server = std::async(std::launch::async, [&] {
        std::vector<message> seen;
        message m{};
        if (mnx_receive(ANY, &m, &srv) != 0)
            return seen;
        seen.push_back(m);
        message reply = body(m.m_type + 1, m.m_u.m_m1.m1i1 + 1);
        reply.m_source = FORGED;
        if (mnx_send(m.m_source, &reply, &srv) != 0)
            return seen;
        if (mnx_receive(ANY, &m, &srv) == 0)
            seen.push_back(m);
        return seen;
    });
    message m = forged(100);
    ASSERT_EQ(0, mnx_sendrec(srv.p_endpoint, &m, &cli));
    EXPECT_EQ(101, m.m_type);
    EXPECT_EQ(301, m.m_u.m_m1.m1i1);
    EXPECT_EQ(srv.p_endpoint, m.m_source);

    // Notify once the server's second receive is in (the kernel's trace
    // of each receive from ANY that the server makes).
    std::string needle = "p_endpoint=" + std::to_string(srv.p_endpoint) + " srcdst=" +
                         std::to_string(ANY) + " ";
    auto receives = [&] {
        std::string err = kernel.proc().err();
        size_t n = 0;
        for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 1000 && receives() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    message n = body(5);
    EXPECT_EQ(0, mnx_notify(srv.p_endpoint, &n, &cli));
    if (server.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the notification did not reach the server";
        RawProc unblock;  // a plain send ends the server's receive
        ASSERT_TRUE(unblock.bind("MXunblk"));
        unblock.request(SEND, srv.p_endpoint, body(6));
    }
    std::vector<message> seen = server.get();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(cli.p_endpoint, seen[0].m_source);
    EXPECT_EQ(100, seen[0].m_type);
    EXPECT_EQ(cli.p_endpoint, seen[1].m_source);
    EXPECT_EQ(NOTIFY_MESSAGE + cli.p_nr + NR_TASKS, seen[1].m_type);
    EXPECT_EQ(0, mnx_unbind(&srv));
    EXPECT_EQ(0, mnx_unbind(&cli));
    ipc_close(&srv);
    ipc_close(&cli);
}

}  // namespace
