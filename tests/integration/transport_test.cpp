// The process-side transport against a fake kernel bound to the real ports.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fake_kernel.h"
#include "vek/vekipc.h"
#include "vek_process.h"

using vektest::FakeKernel;

namespace {

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok()) << "the kernel's ports are taken: stop the running vekkernel";
        ASSERT_EQ(ipc_open(&proc), 0);
        // The host gives the unbound socket its port at the first send.
        proc.sipc.vekmsg = vek_msg_t{};
        proc.sipc.vekmsg.code = SEND;
        ASSERT_EQ(ipc_send(&proc.sipc), 0);
        ASSERT_TRUE(fake.recv(VEK_IPC_PORT, 1000, &proc_addr));
    }
    void TearDown() override { ipc_close(&proc); }

    FakeKernel fake;
    vek_proc_t proc{};
    sockaddr_in proc_addr{};
};

void ignore_signal(int) {}

}  // namespace

TEST_F(Transport, OpenSharesTheIpcSocketAndAimsAtTheKernel) {
    EXPECT_EQ(proc.sipc.socket, proc.ripc.socket);
    EXPECT_NE(proc.kipc.socket, proc.sipc.socket);
    EXPECT_EQ(ntohs(proc.kipc.addr.sin_port), VEK_CTRL_PORT);
    EXPECT_EQ(ntohs(proc.ripc.addr.sin_port), VEK_IPC_PORT);
    EXPECT_EQ(proc.kipc.addrlen, 16);
}

TEST_F(Transport, ReceiveIgnoresDatagramsFromAnyoneButTheKernel) {
    vektest::RawClient stranger;
    vek_msg_t forged{};
    forged.code = RECEIVE_ACK;
    forged.mnxmsg.m_type = 666;
    sendto(stranger.fd(), &forged, sizeof forged, 0,
           reinterpret_cast<const sockaddr *>(&proc_addr), sizeof proc_addr);
    vek_msg_t real{};
    real.code = RECEIVE_ACK;
    real.mnxmsg.m_type = 42;
    fake.send(VEK_IPC_PORT, real, proc_addr);

    ASSERT_EQ(ipc_rcv(&proc.ripc), 0);
    EXPECT_EQ(proc.ripc.vekmsg.mnxmsg.m_type, 42);
}

// A flood of datagrams from a stranger does not fill the socket's buffer:
// the host drops them (the socket is connected to the kernel's port), so the
// kernel's answer still arrives. It used to be dropped.
TEST_F(Transport, AFloodFromAStrangerDoesNotCrowdOutTheKernel) {
    vektest::RawClient stranger;
    vek_msg_t junk{};
    for (int i = 0; i < 5000; ++i)
        sendto(stranger.fd(), &junk, sizeof junk, 0, reinterpret_cast<const sockaddr *>(&proc_addr),
               sizeof proc_addr);
    vek_msg_t real{};
    real.code = RECEIVE_ACK;
    real.mnxmsg.m_type = 42;
    fake.send(VEK_IPC_PORT, real, proc_addr);
    ASSERT_EQ(ipc_rcv_timeout(&proc.ripc, 2000), 0);
    EXPECT_EQ(proc.ripc.vekmsg.mnxmsg.m_type, 42);
}

TEST_F(Transport, ShortDatagramLeavesTheRestOfTheBuffer) {
    memset(&proc.ripc.vekmsg, 0x5A, sizeof proc.ripc.vekmsg);
    int32_t head[5] = {RECEIVE_ACK, 1, 2, 3, 4};
    fake.send(VEK_IPC_PORT, head, sizeof head, proc_addr);
    ASSERT_EQ(ipc_rcv(&proc.ripc), 0);
    EXPECT_EQ(proc.ripc.vekmsg.code, RECEIVE_ACK);
    EXPECT_EQ(proc.ripc.vekmsg.p_endpoint, 4);
    EXPECT_EQ(proc.ripc.vekmsg.srcdst, 0x5A5A5A5A);
}

TEST_F(Transport, SignalDuringReceiveDoesNotEndIt) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: recvfrom fails with EINTR
    sigaction(SIGUSR2, &sa, nullptr);
    std::atomic<int> result{1};
    pthread_t waiter_id{};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        waiter_id = pthread_self();
        started = true;
        result = ipc_rcv(&proc.ripc);
    });
    while (!started) usleep(1000);
    usleep(50000);
    pthread_kill(waiter_id, SIGUSR2);
    usleep(50000);
    EXPECT_EQ(result.load(), 1) << "the receive returned on the signal";
    vek_msg_t m{};
    m.code = SEND_ACK;
    fake.send(VEK_IPC_PORT, m, proc_addr);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(proc.ripc.vekmsg.code, SEND_ACK);
}

TEST_F(Transport, DataReceiveOfZeroBytesTakesOneDatagram) {
    // The control socket needs a port of its own first.
    proc.kipc.vekmsg.code = HELLO_ACK;
    ASSERT_EQ(ipc_send(&proc.kipc), 0);
    sockaddr_in ctrl_addr{};
    ASSERT_TRUE(fake.recv(VEK_CTRL_PORT, 1000, &ctrl_addr));
    fake.send(VEK_CTRL_PORT, "ABCDE", 5, ctrl_addr);
    fake.send(VEK_CTRL_PORT, "XYZ", 3, ctrl_addr);
    char buf[8] = {};
    ASSERT_EQ(data_rcv(&proc.kipc, buf, 0), 0);
    EXPECT_EQ(buf[0], 0);
    ASSERT_EQ(data_rcv(&proc.kipc, buf, 2), 0);
    EXPECT_EQ(std::string(buf, 2), "XY");
}

TEST_F(Transport, ReceiveWithTimeoutGivesUpWhenNobodyAnswers) {
    EXPECT_EQ(ipc_rcv_timeout(&proc.ripc, 100), VEK_ETIMEDOUT);
    vek_msg_t m{};
    m.code = BIND_ACK;
    fake.send(VEK_IPC_PORT, m, proc_addr);
    EXPECT_EQ(ipc_rcv_timeout(&proc.ripc, 1000), 0);
    EXPECT_EQ(proc.ripc.vekmsg.code, BIND_ACK);
}

// Without a kernel a receive fails at once (the host refuses the request):
// no time limit has to run out first.
TEST(TransportWithoutKernel, AReceiveFailsAtOnce) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    vek_proc_t proc{};
    ASSERT_EQ(ipc_open(&proc), 0);
    proc.kipc.vekmsg.code = BIND;
    ASSERT_EQ(ipc_send(&proc.kipc), 0);
    auto start = std::chrono::steady_clock::now();
    int rcode = ipc_rcv_timeout(&proc.kipc, 2000);
    EXPECT_LT(rcode, 0);
    EXPECT_NE(rcode, VEK_ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ipc_close(&proc);
}
