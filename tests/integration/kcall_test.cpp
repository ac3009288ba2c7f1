// The call library's side of each exchange, against a fake kernel that
// answers datagram by datagram.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <tuple>
#include <vector>

#include "container_cases.h"
#include "exchange.h"
#include "vek/kcall.h"

using vektest::answer;
using vektest::expect;
using vektest::FakeKernel;

constexpr int kCtrl = VEK_CTRL_PORT;
constexpr int kIpc = VEK_IPC_PORT;

namespace {

class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.ok()) << "the kernel's ports are taken: stop the running vekkernel";
        ASSERT_EQ(ipc_open(&proc), 0);
        proc.p_pid = 1234;
        strcpy(proc.p_name, "MX01234");
    }
    void TearDown() override { ipc_close(&proc); }

    // Runs mnx_bind while the fake kernel answers the first BIND with
    // first_code and, if that is BIND_ACK, the second with second_code.
    int bind_answering(int first_code, int second_code) {
        auto call = std::async(std::launch::async, [&] { return mnx_bind(&proc); });
        std::vector<vektest::Step> steps = {answer(kCtrl, BIND, [&](vek_msg_t &m) {
            first_bind = m;
            m.code = first_code;
            m.p_nr = 8;
            m.p_endpoint = GEN_SIZE + 8;
        })};
        if (first_code == BIND_ACK)
            steps.push_back(answer(kIpc, BIND, [&](vek_msg_t &m) {
                second_bind = m;
                m.code = second_code;
            }));
        kernel.exchange(steps);
        return call.get();
    }

    // Runs call (a MINIX call on another thread) while the fake kernel
    // takes its request of code and answers it with answer_code, the
    // answer's m_type set to answer_type; the call's result.
    template <class Call>
    int call_answered(Call call, int code, int answer_code, int answer_type, vek_msg_t *request = nullptr) {
        auto result = std::async(std::launch::async, call);
        kernel.exchange({answer(kIpc, code, [&](vek_msg_t &m) {
            if (request) *request = m;
            m.code = answer_code;
            m.mnxmsg.m_type = answer_type;
        })});
        return result.get();
    }

    vektest::KernelSide kernel;
    FakeKernel &fake = kernel.fake;
    vek_proc_t proc{};
    vek_msg_t first_bind{}, second_bind{};
    sockaddr_in &ipc_addr = kernel.peer(kIpc);
};

}  // namespace

// The two BINDs use numbers 0 and 1, which leaves pseq at 2 for the first real request. The second
// half must already carry the slot and endpoint that the first answer gave.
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
    // This overwrites all eight bytes that SetUp filled with "MX01234" and its NUL, so the copy
    // into the BIND must not need a terminator among them.
    memcpy(proc.p_name, "ABCDEFGH", 8);
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    EXPECT_EQ(memcmp(first_bind.mnxmsg.m_u.m_m3.m3ca1, "ABCDEFGH", 8), 0);
}

// The identity is taken as soon as the first half is accepted, so a refusal of the second half
// returns its code but leaves slot 8 and pseq 2 in the descriptor. A refusal of the first half
// leaves both fields alone. The 0 in the first two rows is unused, as no second BIND is answered
// there.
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
        // Values no answer gives, so that an untouched field can be told from a written one: after
        // ETABLEFULL pseq is still 99, after BIND_ACK and EBADSRCDST it is 2.
        proc.p_nr = -77;
        proc.pseq = 99;
        EXPECT_EQ(bind_answering(c.first, c.second), c.result) << c.first << "/" << c.second;
        EXPECT_EQ(proc.p_nr == 8, c.identity_taken);
        EXPECT_EQ(proc.pseq, c.identity_taken ? 2u : 99u);
    }
}

TEST_F(Calls, BindWithoutKernelGivesUp) {
    // Nothing reads or answers the BIND, so the call has to end by its own timeout.
    EXPECT_EQ(mnx_bind(&proc), VEK_ETIMEDOUT);
}

TEST_F(Calls, UnbindCarriesTheNextNumber) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    for (int answer_code : {int(UNBIND_ACK), int(EBADSRCDST)}) {
        uint32_t seq = proc.pseq;
        auto call = std::async(std::launch::async, [&] { return mnx_unbind(&proc); });
        kernel.exchange({answer(kCtrl, UNBIND, [&](vek_msg_t &m) {
            EXPECT_EQ(m.seq, seq);
            EXPECT_EQ(m.p_nr, 8);
            m.code = answer_code;
        })});
        EXPECT_EQ(call.get(), answer_code == UNBIND_ACK ? 0 : answer_code);
        EXPECT_EQ(proc.pseq, seq + 1);
    }
}

TEST_F(Calls, MessageCallsCopyExactlyWhatTheyShould) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    message m{};
    m.m_type = 7;
    m.m_u.m_m1.m1i1 = 11;

    // send: SEND_ACK gives 0 and leaves the caller's message alone.
    vek_msg_t req{};
    EXPECT_EQ(call_answered([&] { return mnx_send(99, &m, &proc); }, SEND, SEND_ACK, 555, &req), 0);
    EXPECT_EQ(req.seq, 2u);
    EXPECT_EQ(req.srcdst, 99);
    EXPECT_EQ(req.mnxmsg.m_u.m_m1.m1i1, 11);
    EXPECT_EQ(m.m_type, 7);

    // receive refused: the code comes back, the buffer stays unwritten.
    EXPECT_EQ(call_answered([&] { return mnx_receive(ANY, &m, &proc); }, RECEIVE, ENOTREADY, 555, &req),
              ENOTREADY);
    EXPECT_EQ(req.seq, 3u);
    EXPECT_EQ(m.m_type, 7);

    // sendrec refused: the error answer's message is copied all the same.
    EXPECT_EQ(call_answered([&] { return mnx_sendrec(99, &m, &proc); }, SENDREC, EBADSRCDST, 555), EBADSRCDST);
    EXPECT_EQ(m.m_type, 555);
}

TEST_F(Calls, RefusedNotifyDoesNotAnswerTheNextCall) {
    ASSERT_EQ(bind_answering(BIND_ACK, BIND_ACK), 0);
    message m{};
    ASSERT_EQ(mnx_notify(99, &m, &proc), 0);
    kernel.exchange({answer(kIpc, NOTIFY, [](vek_msg_t &r) { r.code = EBADSRCDST; })});
    EXPECT_EQ(call_answered([&] { return mnx_receive(ANY, &m, &proc); }, RECEIVE, RECEIVE_ACK, 321), 0);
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
        std::vector<vektest::Step> attempts;
        for (int code : c.answers)
            attempts.push_back(answer(kIpc, SENDREC, [code](vek_msg_t &r) {
                EXPECT_EQ(41, r.mnxmsg.m_type) << "every attempt carries the caller's message";
                r.code = code;
                r.mnxmsg.m_type = code == RECEIVE_ACK ? 42 : 555;  // a refusal's body is not the request
            }));
        EXPECT_TRUE(kernel.exchange(attempts)) << "attempt not made";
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
        ASSERT_TRUE(kernel.ok()) << "the kernel's ports are taken: stop the running vekkernel";
        auto call = std::async(std::launch::async, [&] { return mnx_open("helper", &proc); });
        kernel.exchange({answer(kCtrl, BIND,
                                [](vek_msg_t &m) {
                                    m.code = BIND_ACK;
                                    m.p_nr = 8;
                                    m.p_endpoint = GEN_SIZE + 8;
                                }),
                         answer(kIpc, BIND, [](vek_msg_t &m) { m.code = BIND_ACK; })});
        ASSERT_EQ(call.get(), 0);
        opened = true;
    }
    void TearDown() override {
        if (opened) close_answering(UNBIND_ACK);
    }

    // mnx_close while the fake kernel answers its UNBIND with answer_code.
    int close_answering(int answer_code) {
        opened = false;
        auto call = std::async(std::launch::async, [&] { return mnx_close(&proc); });
        kernel.exchange({answer(kCtrl, UNBIND, [answer_code](vek_msg_t &m) { m.code = answer_code; })});
        return call.get();
    }

    vektest::KernelSide kernel;
    vek_proc_t proc{};
    bool opened = false;
};

}  // namespace

// The same container cases as the runtime's container thread answers.
TEST_F(Helper, AnswersEveryContainerCase) {
    for (const vektest::ContainerCase &c : vektest::container_cases({getpid(), 8, GEN_SIZE + 8})) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kernel.exchange(c.steps));
    }
}

TEST_F(Helper, CloseStopsTheThreadBeforeTheUnbindAndReportsItsAnswer) {
    // The UNBIND_ACK reaches mnx_close, not the answering thread: it returns 0.
    EXPECT_EQ(close_answering(UNBIND_ACK), 0);
    // No fake answer is served here, so the refusal comes from the library itself.
    EXPECT_EQ(mnx_close(&proc), EBADSRCDST) << "closed already";
}

TEST_F(Helper, ASecondOpenOfOneDescriptorIsRefused) {
    // The fake kernel answers no BIND here, so ETABLEFULL is the library's own result. TearDown
    // then closes the first open, which needs its identity and sockets intact.
    EXPECT_EQ(mnx_open("again", &proc), ETABLEFULL);
    EXPECT_EQ(proc.p_endpoint, GEN_SIZE + 8) << "the open descriptor is left as it was";
}
