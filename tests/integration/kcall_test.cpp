// The call library's side of each exchange, against a fake kernel that
// answers datagram by datagram.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <tuple>
#include <vector>

#include "fake_kernel.h"
#include "vek/kcall.h"

using vektest::FakeKernel;

namespace {

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok()) << "the kernel's ports are taken: stop the running vekkernel";
        ASSERT_EQ(ipc_open(&proc), 0);
        proc.p_pid = 1234;
        strcpy(proc.p_name, "MX01234");
    }
    void TearDown() override { ipc_close(&proc); }

    // Runs mnx_bind while the fake kernel answers the first BIND with
    // first_code and, if that is BIND_ACK, the second with second_code.
    int bind_answering(int first_code, int second_code) {
        auto call = std::async(std::launch::async, [&] { return mnx_bind(&proc); });
        sockaddr_in from{};
        auto first = fake.recv(VEK_CTRL_PORT, 2000, &from);
        if (!first) return call.get();
        first_bind = *first;
        vek_msg_t ack = *first;
        ack.code = first_code;
        ack.p_nr = 8;
        ack.p_endpoint = GEN_SIZE + 8;
        fake.send(VEK_CTRL_PORT, ack, from);
        if (first_code == BIND_ACK) {
            auto second = fake.recv(VEK_IPC_PORT, 2000, &ipc_addr);
            if (second) {
                second_bind = *second;
                vek_msg_t ack2 = *second;
                ack2.code = second_code;
                fake.send(VEK_IPC_PORT, ack2, ipc_addr);
            }
        }
        return call.get();
    }

    FakeKernel fake;
    vek_proc_t proc{};
    vek_msg_t first_bind{}, second_bind{};
    sockaddr_in ipc_addr{};
};

}  // namespace

TEST_F(Calls, BindSendsBothHalvesAndTakesTheIdentity) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    EXPECT_EQ(first_bind.seq, 0u);
    EXPECT_EQ(first_bind.p_nr, 0);
    EXPECT_EQ(first_bind.p_endpoint, 0);
    EXPECT_EQ(first_bind.srcdst, proc.kipc.socket) << "names its control socket's descriptor";
    EXPECT_EQ(first_bind.spid, 1234);
    EXPECT_EQ(memcmp(first_bind.mnxmsg.m_u.m_m3.m3ca1, "MX01234\0", 8), 0);
    EXPECT_EQ(second_bind.seq, 1u);
    EXPECT_EQ(second_bind.p_nr, 8);
    EXPECT_EQ(second_bind.p_endpoint, GEN_SIZE + 8);
    EXPECT_EQ(second_bind.srcdst, proc.sipc.socket);
    EXPECT_EQ(proc.p_endpoint, GEN_SIZE + 8);
    EXPECT_EQ(proc.pseq, 2u);
    EXPECT_EQ(proc.kseq, 1u);
}

// A bind's answer is believed only when the socket that holds the kernel's
// address after it came is the very one seen before the request (the same
// inode): a program that took the port in between (the kernel ended and
// another user's program answered) is not the kernel the program trusted.
// The program does not go on to the IPC half, and stays unbound.
TEST_F(Calls, BindAnswerFromAnotherSocketIsNotBelieved) {
    auto call = std::async(std::launch::async, [&] { return mnx_bind(&proc); });
    sockaddr_in from{};
    auto first = fake.recv(VEK_CTRL_PORT, 2000, &from);
    ASSERT_TRUE(first.has_value());
    vek_msg_t ack = *first;
    ack.code = BIND_ACK;
    ack.p_nr = 8;
    ack.p_endpoint = GEN_SIZE + 8;
    ASSERT_TRUE(fake.rebind(VEK_CTRL_PORT));  // the answer leaves from a new socket
    fake.send(VEK_CTRL_PORT, ack, from);
    EXPECT_NE(call.get(), 0);
    EXPECT_FALSE(fake.recv(VEK_IPC_PORT, 0).has_value()) << "went on to the IPC half";
    EXPECT_EQ(proc.p_endpoint, 0);
}

TEST_F(Calls, EightCharacterNameTravelsWithoutTerminator) {
    memcpy(proc.p_name, "ABCDEFGH", 8);
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    EXPECT_EQ(memcmp(first_bind.mnxmsg.m_u.m_m3.m3ca1, "ABCDEFGH", 8), 0);
}

TEST_F(Calls, BindRefusals) {
    struct Case {
        int first, second, result;
        bool identity_taken;
    } cases[] = {
        {ETABLEFULL, 0, ETABLEFULL, false},
        {EBADSEQ, 0, EBADSEQ, false},
        {BIND_ACK, EBADSRCDST, EBADSRCDST, true},
        {BIND_ACK, ENOTREADY, ENOTREADY, true},
    };
    for (const auto &c : cases) {
        proc.p_nr = -77;
        proc.pseq = 99;
        EXPECT_EQ(bind_answering(c.first, c.second), c.result) << c.first << "/" << c.second;
        EXPECT_EQ(proc.p_nr == 8, c.identity_taken);
        EXPECT_EQ(proc.pseq, c.identity_taken ? 2u : 99u);
    }
}

TEST_F(Calls, BindWithoutKernelGivesUp) {
    EXPECT_EQ(mnx_bind(&proc), VEK_ETIMEDOUT);
}

TEST_F(Calls, UnbindCarriesTheNextNumber) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    for (int answer : {int(UNBIND_ACK), int(EBADSRCDST)}) {
        uint32_t seq = proc.pseq;
        auto call = std::async(std::launch::async, [&] { return mnx_unbind(&proc); });
        sockaddr_in from{};
        auto req = fake.recv(VEK_CTRL_PORT, 2000, &from);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->code, UNBIND);
        EXPECT_EQ(req->seq, seq);
        EXPECT_EQ(req->p_nr, 8);
        vek_msg_t ack = *req;
        ack.code = answer;
        fake.send(VEK_CTRL_PORT, ack, from);
        EXPECT_EQ(call.get(), answer == UNBIND_ACK ? 0 : answer);
        EXPECT_EQ(proc.pseq, seq + 1);
    }
}

TEST_F(Calls, MessageCallsCopyExactlyWhatTheyShould) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    message m{};
    m.m_type = 7;
    m.m_u.m_m1.m1i1 = 11;

    // send: SEND_ACK gives 0 and leaves the caller's message alone.
    auto send = std::async(std::launch::async, [&] { return mnx_send(99, &m, &proc); });
    auto req = fake.recv(VEK_IPC_PORT, 2000);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->code, SEND);
    EXPECT_EQ(req->seq, 2u);
    EXPECT_EQ(req->srcdst, 99);
    EXPECT_EQ(req->mnxmsg.m_u.m_m1.m1i1, 11);
    vek_msg_t ans = *req;
    ans.code = SEND_ACK;
    ans.mnxmsg.m_type = 555;
    fake.send(VEK_IPC_PORT, ans, ipc_addr);
    EXPECT_EQ(send.get(), 0);
    EXPECT_EQ(m.m_type, 7);

    // receive refused: the code comes back, the buffer stays unwritten.
    auto recv = std::async(std::launch::async, [&] { return mnx_receive(ANY, &m, &proc); });
    req = fake.recv(VEK_IPC_PORT, 2000);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->seq, 3u);
    ans = *req;
    ans.code = ENOTREADY;
    ans.mnxmsg.m_type = 555;
    fake.send(VEK_IPC_PORT, ans, ipc_addr);
    EXPECT_EQ(recv.get(), ENOTREADY);
    EXPECT_EQ(m.m_type, 7);

    // sendrec refused: the error answer's message is copied all the same.
    auto sendrec = std::async(std::launch::async, [&] { return mnx_sendrec(99, &m, &proc); });
    req = fake.recv(VEK_IPC_PORT, 2000);
    ASSERT_TRUE(req);
    ans = *req;
    ans.code = EBADSRCDST;
    ans.mnxmsg.m_type = 555;
    fake.send(VEK_IPC_PORT, ans, ipc_addr);
    EXPECT_EQ(sendrec.get(), EBADSRCDST);
    EXPECT_EQ(m.m_type, 555);
}

TEST_F(Calls, RefusedNotifyDoesNotAnswerTheNextCall) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    message m{};
    ASSERT_EQ(mnx_notify(99, &m, &proc), 0);
    auto notify = fake.recv(VEK_IPC_PORT, 2000);
    ASSERT_TRUE(notify);
    vek_msg_t refusal = *notify;
    refusal.code = EBADSRCDST;
    fake.send(VEK_IPC_PORT, refusal, ipc_addr);

    auto recv = std::async(std::launch::async, [&] { return mnx_receive(ANY, &m, &proc); });
    auto req = fake.recv(VEK_IPC_PORT, 2000);
    ASSERT_TRUE(req);
    vek_msg_t ans = *req;
    ans.code = RECEIVE_ACK;
    ans.mnxmsg.m_type = 321;
    fake.send(VEK_IPC_PORT, ans, ipc_addr);
    EXPECT_EQ(recv.get(), 0);
    EXPECT_EQ(m.m_type, 321);
}

// The retrying sendrec: EBADSRCDST (the partner is being restarted) is
// retried with the caller's own message, whatever the refusal carried back;
// any other refusal ends the call at once; the reply ends it.
TEST_F(Calls, SendrecRetryRetriesOnlyAMissingPartner) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    struct Case {
        std::vector<int> answers;  // the kernel's answer to each attempt
        int result;
    } cases[] = {
        {{EBADSRCDST, EBADSRCDST, RECEIVE_ACK}, 0},
        {{EBADSRCDST, ENOTREADY}, ENOTREADY},
        {{EBADSEQ}, EBADSEQ},
    };
    for (const Case &c : cases) {
        message m{};
        m.m_type = 41;
        auto call = std::async(std::launch::async, [&] { return mnx_sendrec_retry(1, &m, 10000, &proc); });
        for (int answer : c.answers) {
            auto req = fake.recv(VEK_IPC_PORT, 2000);
            ASSERT_TRUE(req) << "attempt not made";
            EXPECT_EQ(SENDREC, req->code);
            EXPECT_EQ(41, req->mnxmsg.m_type) << "every attempt carries the caller's message";
            vek_msg_t ans = *req;
            ans.code = answer;
            ans.mnxmsg.m_type = answer == RECEIVE_ACK ? 42 : 555;  // a refusal's body is not the request
            fake.send(VEK_IPC_PORT, ans, ipc_addr);
        }
        EXPECT_EQ(c.result, call.get());
        EXPECT_FALSE(fake.recv(VEK_IPC_PORT, 100)) << "an attempt after the call's result";
        if (c.result == 0) {
            EXPECT_EQ(42, m.m_type);
        }
    }
}

TEST_F(Calls, SendrecRetryGivesUpAtItsDeadline) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    message m{};
    auto call = std::async(std::launch::async, [&] { return mnx_sendrec_retry(1, &m, 50, &proc); });
    int attempts = 0;
    while (auto req = fake.recv(VEK_IPC_PORT, 2000)) {  // refuses every attempt until the call stops
        attempts++;
        vek_msg_t ans = *req;
        ans.code = EBADSRCDST;
        fake.send(VEK_IPC_PORT, ans, ipc_addr);
        if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    EXPECT_EQ(EBADSRCDST, call.get());
    EXPECT_GE(attempts, 3) << "pauses from 1 ms: several attempts within 50 ms";
}

namespace {

// A descriptor opened with mnx_open against the fake kernel, which answers
// both BINDs; the control address is where the kernel's requests go.
class Helper : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok()) << "the kernel's ports are taken: stop the running vekkernel";
        auto call = std::async(std::launch::async, [&] { return mnx_open("helper", &proc); });
        auto bind = fake.recv(VEK_CTRL_PORT, 2000, &ctl);
        ASSERT_TRUE(bind);
        vek_msg_t ack = *bind;
        ack.code = BIND_ACK;
        ack.p_nr = 8;
        ack.p_endpoint = GEN_SIZE + 8;
        fake.send(VEK_CTRL_PORT, ack, ctl);
        sockaddr_in ipc{};
        auto second = fake.recv(VEK_IPC_PORT, 2000, &ipc);
        ASSERT_TRUE(second);
        vek_msg_t ack2 = *second;
        ack2.code = BIND_ACK;
        fake.send(VEK_IPC_PORT, ack2, ipc);
        ASSERT_EQ(call.get(), 0);
        opened = true;
    }
    void TearDown() override {
        if (opened) close_answering(UNBIND_ACK);
    }

    // A container request of the kernel, as the kernel composes it.
    vek_msg_t request(int code, int n) {
        vek_msg_t r{};
        r.code = code;
        r.spid = 1;
        r.p_nr = r.p_endpoint = SYSTEM;
        r.mnxmsg.m_type = 77;
        r.mnxmsg.m_u.m_m1.m1i1 = n;
        return r;
    }
    // mnx_close while the fake kernel answers its UNBIND with answer.
    int close_answering(int answer) {
        opened = false;
        auto call = std::async(std::launch::async, [&] { return mnx_close(&proc); });
        sockaddr_in from{};
        auto unbind = fake.recv(VEK_CTRL_PORT, 2000, &from);
        EXPECT_TRUE(unbind && unbind->code == UNBIND);
        if (unbind) {
            vek_msg_t ack = *unbind;
            ack.code = answer;
            fake.send(VEK_CTRL_PORT, ack, from);
        }
        return call.get();
    }

    FakeKernel fake;
    vek_proc_t proc{};
    sockaddr_in ctl{};
    bool opened = false;
};

}  // namespace

TEST_F(Helper, AnswersProbesAndCopiesAsTheRuntimeDoes) {
    // HELLO: HELLO_ACK with the process's identity and the probe's message.
    fake.send(VEK_CTRL_PORT, request(HELLO, 0), ctl);
    auto ack = fake.recv(VEK_CTRL_PORT, 2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, HELLO_ACK);
    EXPECT_EQ(ack->spid, getpid());
    EXPECT_EQ(ack->seq, 0u);
    EXPECT_EQ(ack->p_nr, 8);
    EXPECT_EQ(ack->p_endpoint, GEN_SIZE + 8);
    EXPECT_EQ(ack->srcdst, 0);
    EXPECT_EQ(ack->mnxmsg.m_type, 77);

    // COPYOUT of 5 bytes: accepted, then the block.
    fake.send(VEK_CTRL_PORT, request(COPYOUT, 5), ctl);
    ack = fake.recv(VEK_CTRL_PORT, 2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, COPYOUT_ACK);
    EXPECT_EQ(ack->mnxmsg.m_type, 0);
    auto block = fake.recv(VEK_CTRL_PORT, 2000);  // a short datagram: the rest stays zero
    ASSERT_TRUE(block);
    EXPECT_EQ(memcmp(&*block, "ABCDE\0", 6), 0);

    // Refused sizes get status 22 and no block; an accepted COPYIN takes its
    // block as data: a block that looks like a HELLO is not answered, the
    // real HELLO after it is.
    constexpr int kRecord = int(sizeof(vek_msg_t));
    for (auto [code, ack_code, n] : {std::tuple{COPYOUT, COPYOUT_ACK, VEK_BUF_SIZE + 1},
                                     std::tuple{COPYIN, COPYIN_ACK, -1},
                                     std::tuple{COPYIN, COPYIN_ACK, kRecord}}) {
        fake.send(VEK_CTRL_PORT, request(code, n), ctl);
        ack = fake.recv(VEK_CTRL_PORT, 2000);
        ASSERT_TRUE(ack) << n;
        EXPECT_EQ(ack->code, ack_code) << n;
        EXPECT_EQ(ack->mnxmsg.m_type, n == kRecord ? 0 : 22) << n;
        vek_msg_t lookalike = request(HELLO, 0);
        lookalike.mnxmsg.m_type = 55;
        if (n == kRecord) fake.send(VEK_CTRL_PORT, lookalike, ctl);
        fake.send(VEK_CTRL_PORT, request(HELLO, 0), ctl);
        ack = fake.recv(VEK_CTRL_PORT, 2000);
        ASSERT_TRUE(ack) << n;
        EXPECT_EQ(ack->code, HELLO_ACK) << "after a copy of " << n << " bytes";
        EXPECT_EQ(ack->mnxmsg.m_type, 77) << "the block of a copy is data, not a request";
    }
}

TEST_F(Helper, CloseStopsTheThreadBeforeTheUnbindAndReportsItsAnswer) {
    // The UNBIND_ACK reaches mnx_close, not the answering thread: it returns 0.
    EXPECT_EQ(close_answering(UNBIND_ACK), 0);
    EXPECT_EQ(mnx_close(&proc), EBADSRCDST) << "closed already";
}

TEST_F(Helper, ASecondOpenOfOneDescriptorIsRefused) {
    EXPECT_EQ(mnx_open("again", &proc), ETABLEFULL);
    EXPECT_EQ(proc.p_endpoint, GEN_SIZE + 8) << "the open descriptor is left as it was";
}
