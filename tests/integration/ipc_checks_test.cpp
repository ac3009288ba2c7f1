// The IPC channel's refusals: bad codes, sequence numbers, self-naming,
// requests from the wrong socket (including an IPC BIND that would take over
// another process's address), blocked callers, and which refusals spend the
// caller's sequence number.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

class IpcChecksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel.start());
        ASSERT_TRUE(a.bind("MX00010"));
        ASSERT_TRUE(b.bind("MX00011"));
    }

    Kernel kernel;
    RawProc a, b;
};

TEST_F(IpcChecksTest, RefusalsAnswerTheRequestBackAndSpendTheNumberOnlyAfterTheSequenceCheck)
{
    RawClient stranger;
    struct Case {
        const char *what;
        std::function<vek_msg_t(RawProc &)> make;
        bool from_stranger;
        int want;        // 0: no answer at all
        bool spends_seq;
    };
    auto with_code = [](int code) {
        return [code](RawProc &p) { return p.make(code, 0, body(5)); };
    };
    Case cases[] = {
        {"UNBIND on the IPC channel", with_code(UNBIND), false, EBADREQUEST, false},
        {"code 0", with_code(0), false, EBADREQUEST, false},
        {"code 5", with_code(5), false, EBADREQUEST, false},
        {"seq one ahead",
         [](RawProc &p) { p.pseq++; return p.make(SEND, 0); }, false, EBADSEQ, false},
        {"seq behind",
         [](RawProc &p) { p.pseq--; return p.make(RECEIVE, ANY); }, false, EBADSEQ, false},
        {"send to self", [](RawProc &p) { return p.make(SEND, p.endpoint); }, false, EBADSRCDST, true},
        {"sendrec to self", [](RawProc &p) { return p.make(SENDREC, p.endpoint); }, false, EBADSRCDST, true},
        {"notify to self", [](RawProc &p) { return p.make(NOTIFY, p.endpoint); }, false, EBADSRCDST, true},
        {"receive from self", [](RawProc &p) { return p.make(RECEIVE, p.endpoint); }, false, EBADSRCDST, true},
        {"send to self under another generation",
         [](RawProc &p) { return p.make(SEND, p.endpoint + GEN_SIZE); }, false, EBADSRCDST, true},
        {"send from another socket",
         [this](RawProc &p) { return p.make(SEND, b.endpoint, body(1)); }, true, EBADSRCDST, false},
        {"IPC BIND from another socket",
         [](RawProc &p) { return p.make(BIND, 0); }, true, EBADSRCDST, false},
        {"caller endpoint names a free slot",
         [](RawProc &p) { vek_msg_t m = p.make(SEND, 0); m.p_endpoint = GEN_SIZE + 40; return m; },
         false, EBADSRCDST, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t next = a.pseq;
        vek_msg_t req = c.make(a);
        const RawClient &from = c.from_stranger ? stranger : a.ipc;
        from.send(VEK_IPC_PORT, req);
        if (c.want == 0) {
            EXPECT_FALSE(from.recv(300).has_value());
        } else {
            vek_msg_t got = must_recv(from, c.what);
            vek_msg_t want = req;
            want.code = c.want;
            want.spid = kernel.proc().pid();
            if (c.spends_seq)  // past the sequence check the kernel sets m_source
                want.mnxmsg.m_source = a.endpoint;
            EXPECT_EQ(0, std::memcmp(&want, &got, sizeof got)) << "answer code " << got.code;
        }
        EXPECT_TRUE(expects_seq(a, c.spends_seq ? next + 1 : next));
    }
    // A's own IPC socket may bind again; that BIND is answered like the first.
    a.ipc.send(VEK_IPC_PORT, a.make(BIND, 0));
    vek_msg_t again = a.answer("repeated IPC BIND");
    EXPECT_EQ(BIND_ACK, again.code);
    EXPECT_EQ(a.pseq - 1, again.seq);
    EXPECT_EQ(a.endpoint, again.p_endpoint);
}

// An IPC BIND naming a free slot names nobody: refused EBADSRCDST at once.
TEST_F(IpcChecksTest, IpcBindOfAFreeSlotIsRefused)
{
    RawClient c;
    vek_msg_t m = make_bind(getpid(), "MXfree", 1);
    m.p_nr = 20;
    m.p_endpoint = GEN_SIZE + 20;
    c.send(VEK_IPC_PORT, m);
    EXPECT_EQ(EBADSRCDST, must_recv(c, "IPC BIND of a free slot").code);
    EXPECT_TRUE(kernel.proc().wait_for_err("Bad endpoint rcode=27342", 2000));
}

// A blocked process that makes another request is refused ENOTREADY, but
// the number is spent: the answer that completes its pending receive
// carries the number of the refused request.
TEST_F(IpcChecksTest, RequestWhileBlockedIsNotReadyAndSpendsItsNumber)
{
    a.request(RECEIVE, ANY);
    vek_msg_t second = a.request(NOTIFY, b.endpoint, body(1));
    vek_msg_t r = a.answer("request while blocked");
    EXPECT_EQ(ENOTREADY, r.code);
    EXPECT_EQ(second.seq, r.seq);

    b.request(SEND, a.endpoint, body(44));
    vek_msg_t got = a.answer("pending receive");
    EXPECT_EQ(RECEIVE_ACK, got.code);
    EXPECT_EQ(44, got.mnxmsg.m_type);
    EXPECT_EQ(second.seq, got.seq);
    EXPECT_EQ(SEND_ACK, b.answer("sender ack").code);
    EXPECT_TRUE(expects_seq(a, second.seq + 1));
}

// After a slot is given to a new process, the IPC socket of its previous
// process can no longer speak for it.
TEST_F(IpcChecksTest, PreviousProcessSocketCannotSpeakForARebindSlot)
{
    ASSERT_TRUE(a.unbind());
    RawClient new_ctrl;
    vek_msg_t ack{};
    // The slot rests 60 ms after its generation began: bind until given.
    ASSERT_TRUE(bind_until_slot(a.p_nr, [&] {
        new_ctrl.send(VEK_CTRL_PORT, make_bind(getpid(), "MXnew"));
        ack = must_recv(new_ctrl, "rebind");
        if (ack.code != BIND_ACK)
            return -1;
        if (ack.p_nr != a.p_nr) {
            vek_msg_t u = make_bind(getpid(), "MXnew");
            u.code = UNBIND;
            u.p_nr = ack.p_nr;
            new_ctrl.send(VEK_CTRL_PORT, u);
            EXPECT_EQ(UNBIND_ACK, must_recv(new_ctrl, "unbind").code);
        }
        return ack.p_nr;
    }));
    ASSERT_EQ(a.p_nr, ack.p_nr);
    ASSERT_EQ(a.endpoint + GEN_SIZE, ack.p_endpoint);

    vek_msg_t forged{};
    forged.code = SEND;
    forged.seq = 1;  // what the new binding expects first
    forged.p_nr = ack.p_nr;
    forged.p_endpoint = ack.p_endpoint;
    forged.srcdst = b.endpoint;
    a.ipc.send(VEK_IPC_PORT, forged);
    EXPECT_EQ(EBADSRCDST, a.answer("old socket").code);
}

}  // namespace
