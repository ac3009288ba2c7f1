// The runtime's container thread and wrappers, seen from the kernel's side:
// the test binds the kernel's two ports itself, plays the kernel's part of
// each exchange and looks at every datagram the process sends back.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "container_cases.h"
#include "exchange.h"
#include "vek_process.h"

using vektest::answer;
using vektest::Child;
using vektest::expect;

namespace {

constexpr int kPnr = 8;
constexpr int kEndpoint = GEN_SIZE + kPnr;
constexpr int kCtrl = VEK_CTRL_PORT;
constexpr int kIpc = VEK_IPC_PORT;

// The kernel's answers to both halves of a bind: the slot kPnr at endpoint.
std::vector<vektest::Step> bind_answered(int endpoint) {
    return {answer(kCtrl, BIND,
                   [endpoint](vek_msg_t &m) {
                       m.code = BIND_ACK;
                       m.p_nr = kPnr;
                       m.p_endpoint = endpoint;
                   }),
            answer(kIpc, BIND, [endpoint](vek_msg_t &m) {
                EXPECT_EQ(m.p_endpoint, endpoint);
                m.code = BIND_ACK;
            })};
}

// The kernel's answer to an UNBIND from endpoint.
vektest::Step unbind_answered(int endpoint, int code = UNBIND_ACK) {
    return answer(kCtrl, UNBIND, [endpoint, code](vek_msg_t &m) {
        EXPECT_EQ(m.p_nr, kPnr);
        EXPECT_EQ(m.p_endpoint, endpoint);
        m.code = code;
    });
}

// A getpid's SENDREC to pm answered with the pid (RECEIVE_ACK), or refused
// with the code given.
vektest::Step getpid_answered(int endpoint, int code, int pid) {
    return answer(kIpc, SENDREC, [endpoint, code, pid](vek_msg_t &m) {
        EXPECT_EQ(m.srcdst, PM_PROC_NR);
        EXPECT_EQ(m.p_endpoint, endpoint);
        EXPECT_EQ(m.mnxmsg.m_source, endpoint);
        EXPECT_EQ(m.mnxmsg.m_type, MNX_GETPID);
        m.code = code;
        m.mnxmsg.m_type = pid;
    });
}

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kernel.ok()) << "127.0.0.222:8000/8001 busy: run in a namespace of your own";
    }

    // Starts rt_probe MODE and answers both halves of its bind.
    void start(const std::string &mode) {
        proc = Child::spawn({vektest::bin_path("vekrun"), "--notices=stdout", vektest::test_bin_path("rt_probe"), mode});
        char name[16];
        snprintf(name, sizeof name, "MX%05d", int(proc.pid()));
        std::vector<vektest::Step> bind = bind_answered(kEndpoint);
        bind[0].timeout_ms = 5000;
        bind[0].edit = [name, then = bind[0].edit](vek_msg_t &m) {
            EXPECT_EQ(std::string(m.mnxmsg.m_u.m_m3.m3ca1, 8), std::string(name, 8));
            then(m);
        };
        ASSERT_TRUE(kernel.exchange(bind)) << proc.err();
    }

    // Ends a sleeping probe with SIGTERM and answers its UNBIND.
    void stop() {
        proc.signal(SIGTERM);
        vektest::Step unbind = unbind_answered(kEndpoint);
        unbind.timeout_ms = 3000;
        ASSERT_TRUE(kernel.exchange({unbind})) << "no UNBIND\n" << proc.err();
        auto status = proc.wait(3000);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
        // The container was stopped first: the acknowledgement reached the unbind.
        EXPECT_EQ(proc.err().find("ERROR kcall"), std::string::npos) << proc.err();
    }

    vektest::KernelSide kernel;
    Child proc;
};

TEST_F(ContainerTest, AnswersEveryContainerCase) {
    start("sleep");
    ASSERT_TRUE(proc.wait_for_out("ready", 3000));
    for (const vektest::ContainerCase &c : vektest::container_cases({proc.pid(), kPnr, kEndpoint})) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(kernel.exchange(c.steps)) << proc.err();
    }
    // The runtime's own lines of the refusals and of the request it does not know.
    for (const char *line : {"COPYOUT ERROR nbytes = 4097", "COPYIN ERROR nbytes = 4097", "COPYOUT ERROR nbytes = -1",
                             "COPYIN ERROR nbytes = -1", "Bad request: FF01"})
        EXPECT_TRUE(proc.wait_for_out(line, 1000)) << line;
    EXPECT_TRUE(proc.wait_for_err("DATA: bytes=0", 1000)) << proc.err();
    EXPECT_TRUE(proc.wait_for_err("DATA: bytes=" + std::to_string(sizeof(vek_msg_t)), 1000)) << proc.err();
    EXPECT_TRUE(proc.wait_for_out("vekmnx:container_thread:", 1000));
    EXPECT_TRUE(proc.wait_for_err("DEBUG vekmnx:send_ack:", 1000));
    stop();
}

// _getpid keeps the MINIX call's -1 with errno (getpid itself never fails).
TEST_F(ContainerTest, GetpidRefusedByPmReturnsMinusOneWithErrno) {
    start("raw-pid");
    ASSERT_TRUE(kernel.exchange({getpid_answered(kEndpoint, RECEIVE_ACK, -22), unbind_answered(kEndpoint)}));
    auto status = proc.wait(3000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(vektest::exit_code(*status), 0);
    EXPECT_NE(proc.out().find("pid=-1 errno=22"), std::string::npos) << proc.out();
    EXPECT_EQ(proc.err().find("ERROR kcall"), std::string::npos) << proc.err();
}

// The kernel refuses the process's own endpoint as unknown (it declared the
// process dead while it was stopped): the runtime binds afresh and makes the
// call once more, with its new endpoint, instead of failing for good.
TEST_F(ContainerTest, RefusedOwnEndpointBindsAfreshAndRetriesOnce) {
    start("pid");
    constexpr int kNewEndpoint = 2 * GEN_SIZE + kPnr;
    std::vector<vektest::Step> steps = {
        getpid_answered(kEndpoint, EBADSRCDST, MNX_GETPID),
        unbind_answered(kEndpoint, EBADSRCDST),  // the old slot let go: the kernel forgot it
    };
    for (const vektest::Step &s : bind_answered(kNewEndpoint)) steps.push_back(s);
    steps.push_back(getpid_answered(kNewEndpoint, RECEIVE_ACK, 4242));
    steps.push_back(unbind_answered(kNewEndpoint));
    ASSERT_TRUE(kernel.exchange(steps)) << proc.err();
    auto status = proc.wait(3000);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(proc.out().find("pid=4242 errno=0"), std::string::npos) << proc.out();
}

}  // namespace
