// The rendezvous as a function over the process table: requests go straight
// to the IPC channel's handlers, and the test reads the datagrams each one
// owes (code, recipient, sequence number) without any socket.
#include <arpa/inet.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"
#include "vek_process.h"

namespace {

struct Proc {
    int p_nr = 0;
    int endpoint = 0;
    uint32_t pseq = 1;
    sockaddr_in ctrl{};
    sockaddr_in ipc{};
};

// One datagram the kernel owes: its code, to whom, and the request number
// it answers.
struct Owed {
    int code;
    const Proc *to;
    uint32_t seq;
};

class Rendezvous : public ::testing::Test {
protected:
    void SetUp() override
    {
        release_all_slots();
        ipcs_ipc.socket = 7;  // never used: nothing is sent
        a = bind("MXa", 41000);
        b = bind("MXb", 41010);
        c = bind("MXc", 41020);
    }

    // Both halves of a bind, served by the handlers.
    Proc bind(const char *name, uint16_t port)
    {
        Proc p;
        p.ctrl = loopback_addr(port);
        p.ipc = loopback_addr(uint16_t(port + 1));
        ipc_t req{};
        req.vekmsg = vektest::make_bind(1000 + port, name);
        req.addr = p.ctrl;
        replies_t out = do_bind(&req);
        EXPECT_EQ(BIND_ACK, out.item[0].msg.code);
        p.p_nr = out.item[0].msg.p_nr;
        p.endpoint = out.item[0].msg.p_endpoint;
        req.vekmsg.p_nr = p.p_nr;
        req.vekmsg.p_endpoint = p.endpoint;
        req.vekmsg.seq = p.pseq++;
        req.addr = p.ipc;
        out = ipc_bind(&req);
        EXPECT_EQ(BIND_ACK, out.item[0].msg.code);
        expect_sound_table();
        return p;
    }

    // p's request, as its call library builds it; the datagrams it owes.
    replies_t request(Proc &p, int code, int partner, int m_type = 0)
    {
        last_seq[&p] = p.pseq;
        ipc_t req{};
        req.addr = p.ipc;
        vek_msg_t &m = req.vekmsg;
        m.code = code;
        m.spid = 1;
        m.seq = p.pseq++;
        m.p_nr = p.p_nr;
        m.p_endpoint = p.endpoint;
        m.srcdst = partner;
        m.mnxmsg.m_type = m_type;
        replies_t out = serve_ipc_request(&req);
        expect_sound_table();
        return out;
    }

    // Whatever a request did, the table's invariants hold after it.
    static void expect_sound_table()
    {
        char why[160] = "";
        EXPECT_TRUE(proc_table_sound(why, sizeof why)) << why;
    }

    void expect(const replies_t &out, const std::vector<Owed> &want, const std::string &what)
    {
        ASSERT_EQ(int(want.size()), out.count) << what;
        for (int i = 0; i < out.count; i++) {
            const reply_t &r = out.item[i];
            EXPECT_EQ(want[i].code, r.msg.code) << what << ", datagram " << i;
            EXPECT_EQ(want[i].to->ipc.sin_port, r.to.sin_port) << what << ", datagram " << i;
            EXPECT_EQ(want[i].seq, r.msg.seq) << what << ", datagram " << i;
        }
    }

    uint32_t seq_of(const Proc &p) { return last_seq[&p]; }

    Proc a, b, c;
    replies_t owed;  // what the latest request owes
    std::map<const Proc *, uint32_t> last_seq;
};

TEST_F(Rendezvous, ReceiverFirstThenSender)
{
    owed = request(a, RECEIVE, ANY);
    expect(owed, {}, "a RECEIVE ANY blocks");
    replies_t out = request(b, SEND, a.endpoint, 42);
    expect(out, {{RECEIVE_ACK, &a, seq_of(a)}, {SEND_ACK, &b, seq_of(b)}}, "b SEND a");
    EXPECT_EQ(b.endpoint, out.item[0].msg.mnxmsg.m_source);
    EXPECT_EQ(42, out.item[0].msg.mnxmsg.m_type);
    EXPECT_EQ(0, proc_addr(a.p_nr)->p_rts_flags);
    EXPECT_EQ(0, proc_addr(b.p_nr)->p_rts_flags);
}

TEST_F(Rendezvous, SenderFirstThenReceiver)
{
    owed = request(b, SEND, a.endpoint, 42);
    expect(owed, {}, "b SEND a blocks");
    EXPECT_EQ(SENDING, proc_addr(b.p_nr)->p_rts_flags);
    replies_t out = request(a, RECEIVE, ANY);
    expect(out, {{RECEIVE_ACK, &a, seq_of(a)}, {SEND_ACK, &b, seq_of(b)}}, "a RECEIVE ANY");
    EXPECT_EQ(42, out.item[0].msg.mnxmsg.m_type);
    EXPECT_EQ(nullptr, proc_addr(a.p_nr)->p_senders);
}

TEST_F(Rendezvous, ReceiveByNameTakesThatSenderAndLeavesTheQueueInOrder)
{
    request(b, SEND, a.endpoint, 1);
    request(c, SEND, a.endpoint, 2);
    replies_t out = request(a, RECEIVE, c.endpoint);
    expect(out, {{RECEIVE_ACK, &a, seq_of(a)}, {SEND_ACK, &c, seq_of(c)}}, "a RECEIVE c");
    EXPECT_EQ(proc_addr(b.p_nr), proc_addr(a.p_nr)->p_senders);
    owed = request(a, RECEIVE, ANY);
    expect(owed, {{RECEIVE_ACK, &a, seq_of(a)}, {SEND_ACK, &b, seq_of(b)}},
           "a RECEIVE ANY takes b");
}

TEST_F(Rendezvous, SendrecGetsOnlyTheReply)
{
    owed = request(b, SENDREC, a.endpoint, 7);
    expect(owed, {}, "b SENDREC a blocks");
    uint32_t sendrec_seq = seq_of(b);
    owed = request(a, RECEIVE, ANY);
    expect(owed, {{RECEIVE_ACK, &a, seq_of(a)}}, "a RECEIVE: no SEND_ACK to b");
    EXPECT_EQ(RECEIVING | REPLY_WAIT, proc_addr(b.p_nr)->p_rts_flags);
    owed = request(c, SEND, b.endpoint);
    expect(owed, {}, "a third sender waits: b accepts only a");
    owed = request(a, SEND, b.endpoint, 8);
    expect(owed,
           {{RECEIVE_ACK, &b, sendrec_seq}, {SEND_ACK, &a, seq_of(a)}}, "a answers b");
}

// A notification from the partner while a sendrec caller waits for its
// reply is not the reply: it stays pending and the caller's next receive
// takes it, after the reply came.
TEST_F(Rendezvous, ANotificationNeverCompletesASendrec)
{
    for (bool partner_waits_first : {true, false}) {
        SCOPED_TRACE(partner_waits_first ? "a received first" : "b's sendrec blocked first");
        if (partner_waits_first)
            request(a, RECEIVE, ANY);
        owed = request(b, SENDREC, a.endpoint, 7);
        uint32_t sendrec_seq = seq_of(b);
        if (!partner_waits_first)
            request(a, RECEIVE, ANY);
        owed = request(a, NOTIFY, b.endpoint);
        expect(owed, {}, "b waits for its reply: the notification stays pending");
        owed = request(a, SEND, b.endpoint, 8);
        expect(owed, {{RECEIVE_ACK, &b, sendrec_seq}, {SEND_ACK, &a, seq_of(a)}}, "the reply");
        EXPECT_EQ(8, owed.item[0].msg.mnxmsg.m_type);
        EXPECT_EQ(0, proc_addr(b.p_nr)->p_rts_flags);
        owed = request(b, RECEIVE, ANY);
        expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}}, "the next receive takes the notification");
        EXPECT_EQ(NOTIFY_MESSAGE | (a.p_nr + NR_TASKS), owed.item[0].msg.mnxmsg.m_type);
    }
}

TEST_F(Rendezvous, NotifyIsDeliveredToAWaitingDestination)
{
    request(b, RECEIVE, ANY);
    owed = request(a, NOTIFY, b.endpoint);
    expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}}, "b waits: delivered");
    EXPECT_EQ(NOTIFY_MESSAGE | (a.p_nr + NR_TASKS), owed.item[0].msg.mnxmsg.m_type);
    EXPECT_EQ(a.endpoint, owed.item[0].msg.mnxmsg.m_source);
}

// The clock's notifications to a busy system task: kept pending, one per
// notifier, and taken by the next receive before a queued sender that has
// not yet waited through one, so a stream of requests cannot starve them.
TEST_F(Rendezvous, NotifyToABusyDestinationIsKeptPendingAheadOfSenders)
{
    request(c, SEND, b.endpoint, 77);  // b has a request waiting
    owed = request(a, NOTIFY, b.endpoint);
    expect(owed, {}, "b is not waiting: nothing now");
    owed = request(a, NOTIFY, b.endpoint);
    expect(owed, {}, "a second one while the first is pending");
    owed = request(b, RECEIVE, c.endpoint);
    expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}, {SEND_ACK, &c, seq_of(c)}},
           "a receive from c takes c's message, not a's notification");
    owed = request(b, RECEIVE, ANY);
    expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}}, "the next receive from ANY takes it");
    EXPECT_EQ(NOTIFY_MESSAGE | (a.p_nr + NR_TASKS), owed.item[0].msg.mnxmsg.m_type);
    EXPECT_EQ(a.endpoint, owed.item[0].msg.mnxmsg.m_source);
    request(c, SEND, b.endpoint, 78);
    owed = request(b, RECEIVE, ANY);
    expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}, {SEND_ACK, &c, seq_of(c)}},
           "two notifications before a receive are one");
    EXPECT_EQ(78, owed.item[0].msg.mnxmsg.m_type);
}

// A notifier that notifies again as soon as its notification is taken, and
// a sender that sends again as soon as its message is: the receiver takes
// them in turn, so neither stream starves the other (a notification flood
// kept pm's callers waiting when notifications always went first).
TEST_F(Rendezvous, APendingNotificationAndAQueuedSenderTakeTurns)
{
    request(c, SEND, b.endpoint, 1);
    request(a, NOTIFY, b.endpoint);
    for (int round = 1; round <= 3; round++) {
        std::string when = "round " + std::to_string(round);
        owed = request(b, RECEIVE, ANY);
        expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}}, when + ": the notification first");
        EXPECT_EQ(NOTIFY_MESSAGE | (a.p_nr + NR_TASKS), owed.item[0].msg.mnxmsg.m_type) << when;
        request(a, NOTIFY, b.endpoint);
        owed = request(b, RECEIVE, ANY);
        expect(owed, {{RECEIVE_ACK, &b, seq_of(b)}, {SEND_ACK, &c, seq_of(c)}},
               when + ": then the sender that waited through it");
        EXPECT_EQ(round, owed.item[0].msg.mnxmsg.m_type) << when;
        request(c, SEND, b.endpoint, round + 1);
    }
}

TEST_F(Rendezvous, NonBlockingSendDeliversOnlyToAWaitingDestination)
{
    owed = request(a, SENDNB, b.endpoint, 9);
    expect(owed, {{ENOTREADY, &a, seq_of(a)}}, "b is not waiting: refused, never queued");
    EXPECT_EQ(0, proc_addr(a.p_nr)->p_rts_flags);
    EXPECT_EQ(nullptr, proc_addr(b.p_nr)->p_senders);
    request(b, RECEIVE, c.endpoint);
    owed = request(a, SENDNB, b.endpoint, 9);
    expect(owed, {{ENOTREADY, &a, seq_of(a)}}, "b waits for somebody else");
    request(c, SENDREC, b.endpoint);  // b takes c's request, c waits for the answer
    owed = request(b, SENDNB, c.endpoint, 10);
    expect(owed, {{RECEIVE_ACK, &c, seq_of(c)}, {SEND_ACK, &b, seq_of(b)}}, "c waits: delivered");
    owed = request(a, SENDNB, GEN_SIZE + 60, 9);
    expect(owed, {{EBADSRCDST, &a, seq_of(a)}}, "a free slot: refused, not left unanswered");
}

TEST_F(Rendezvous, RefusalsOweOneAnswerToTheSource)
{
    owed = request(a, SEND, a.endpoint);
    expect(owed, {{EBADSRCDST, &a, seq_of(a)}}, "send to itself");
    owed = request(a, 5, b.endpoint);
    expect(owed, {{EBADREQUEST, &a, seq_of(a)}}, "unknown code");
    a.pseq--;  // an unknown code spends no number
    a.pseq += 5;  // a number the kernel does not expect
    owed = request(a, SEND, b.endpoint);
    expect(owed, {{EBADSEQ, &a, seq_of(a)}}, "bad sequence number");
    a.pseq -= 6;
    request(a, RECEIVE, ANY);
    owed = request(a, SEND, b.endpoint);
    expect(owed, {{ENOTREADY, &a, seq_of(a)}}, "a request while blocked");
    Proc stranger = b;
    stranger.ipc = loopback_addr(42000);
    owed = request(stranger, SEND, c.endpoint);
    expect(owed, {{EBADSRCDST, &stranger, seq_of(stranger)}},
           "b's endpoint from a foreign socket");
    owed = request(c, SEND, GEN_SIZE + 50);
    expect(owed, {{EBADSRCDST, &c, seq_of(c)}}, "a free destination names nobody");
}

TEST_F(Rendezvous, UnbindReleasesTheProcessesBlockedOnTheSlot)
{
    request(b, SEND, a.endpoint);
    request(c, SENDREC, a.endpoint);
    ipc_t req{};
    req.addr = a.ctrl;
    req.vekmsg.code = UNBIND;
    req.vekmsg.p_nr = a.p_nr;
    req.vekmsg.p_endpoint = a.endpoint;
    replies_t out = do_unbind(&req);
    ASSERT_EQ(3, out.count);
    EXPECT_EQ(EBADSRCDST, out.item[0].msg.code);
    EXPECT_EQ(b.ipc.sin_port, out.item[0].to.sin_port);
    EXPECT_EQ(EBADSRCDST, out.item[1].msg.code);
    EXPECT_EQ(c.ipc.sin_port, out.item[1].to.sin_port);
    EXPECT_EQ(UNBIND_ACK, out.item[2].msg.code);
    EXPECT_EQ(a.ctrl.sin_port, out.item[2].to.sin_port);
    EXPECT_EQ(0, proc_addr(b.p_nr)->p_rts_flags);
    EXPECT_EQ(0, proc_addr(c.p_nr)->p_rts_flags);
}

// The death verdict follows the rendezvous rule of a send from the system
// task: pm waiting for it gets the report at once, in the same datagrams as
// the answers to the dead process's partners; pm busy gets it queued.
TEST_F(Rendezvous, ADeathIsReportedToAWaitingPmAtOnceAndQueuedOtherwise)
{
    Proc pm = bind("pm", 41030);
    ASSERT_EQ(PM_PROC_NR, pm.p_nr);
    request(pm, RECEIVE, ANY);
    request(b, SEND, a.endpoint);
    replies_t out = declare_dead(proc_addr(a.p_nr), "test", "verdict");
    expect_sound_table();
    expect(out, {{EBADSRCDST, &b, seq_of(b)}, {RECEIVE_ACK, &pm, seq_of(pm)}}, "a dies");
    EXPECT_EQ(PROC_DEAD, out.item[1].msg.mnxmsg.m_type);
    EXPECT_EQ(a.p_nr, out.item[1].msg.mnxmsg.m_u.m_m1.m1i1);
    EXPECT_EQ(SYSTEM, out.item[1].msg.mnxmsg.m_source);
    EXPECT_TRUE(slot_is_free(proc_addr(a.p_nr)));
    EXPECT_EQ(0, proc_addr(pm.p_nr)->p_rts_flags);

    out = declare_dead(proc_addr(c.p_nr), "test", "verdict");
    expect(out, {}, "c dies while pm does not wait");
    EXPECT_EQ(c.p_nr, first_report());
    report_delivered(c.p_nr);
    EXPECT_EQ(-1, first_report());
}

}  // namespace
