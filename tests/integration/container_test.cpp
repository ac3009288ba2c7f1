// The runtime's container thread and wrappers, seen from the kernel's side:
// the test binds the kernel's two ports itself, plays the kernel's part of
// each exchange and looks at every datagram the process sends back.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vek_process.h"

using vektest::Child;

namespace {

constexpr int kPnr = 8;
constexpr int kEndpoint = GEN_SIZE + kPnr;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRS";

// One of the kernel's ports, bound by the test; datagrams keep their length.
class Port {
public:
    explicit Port(int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = inet_addr(VEK_HOST);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Port() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    std::optional<std::string> recv(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        char buf[8192];
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &len);
        if (n < 0) return std::nullopt;
        return std::string(buf, size_t(n));
    }
    std::optional<vek_msg_t> recv_msg(int timeout_ms) {
        auto raw = recv(timeout_ms);
        if (!raw || raw->size() != sizeof(vek_msg_t)) return std::nullopt;
        vek_msg_t m;
        memcpy(&m, raw->data(), sizeof m);
        return m;
    }
    // Sends to the source of the last datagram received.
    void reply(const void *data, size_t len) {
        sendto(fd_, data, len, 0, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
    }
    void reply(const vek_msg_t &m) { reply(&m, sizeof m); }

    sockaddr_in peer{};

private:
    int fd_ = -1;
};

vek_msg_t request(int code, int nbytes = 0) {
    vek_msg_t m{};
    m.code = code;
    m.spid = 1;
    m.p_nr = SYSTEM;
    m.p_endpoint = SYSTEM;
    m.mnxmsg.m_type = 77;  // must come back as sent, or replaced by the status
    m.mnxmsg.m_u.m_m1.m1i1 = nbytes;
    m.mnxmsg.m_u.m_m1.m1i2 = 0x5a5a;
    return m;
}

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ctrl.ok() && ipc.ok()) << "127.0.0.222:8000/8001 busy: run in a namespace of your own";
    }

    // Starts rt_probe MODE and answers both halves of its bind.
    void start(const std::string &mode) {
        proc = Child::spawn({vektest::bin_path("vekrun"), "--notices=stdout", vektest::test_bin_path("rt_probe"), mode});
        auto bind1 = ctrl.recv_msg(5000);
        ASSERT_TRUE(bind1.has_value()) << proc.err();
        ASSERT_EQ(bind1->code, BIND);
        char name[16];
        snprintf(name, sizeof name, "MX%05d", int(proc.pid()));
        EXPECT_EQ(std::string(bind1->mnxmsg.m_u.m_m3.m3ca1, 8), std::string(name, 8));
        bind1->code = BIND_ACK;
        bind1->p_nr = kPnr;
        bind1->p_endpoint = kEndpoint;
        ctrl.reply(*bind1);
        container = ctrl.peer;
        auto bind2 = ipc.recv_msg(2000);
        ASSERT_TRUE(bind2.has_value());
        bind2->code = BIND_ACK;
        ipc.reply(*bind2);
    }

    // Ends a sleeping probe with SIGTERM and answers its UNBIND.
    void stop() {
        proc.signal(SIGTERM);
        std::optional<vek_msg_t> m;
        do m = ctrl.recv_msg(3000);
        while (m && m->code != UNBIND);
        ASSERT_TRUE(m.has_value()) << "no UNBIND\n" << proc.err();
        EXPECT_EQ(m->p_nr, kPnr);
        m->code = UNBIND_ACK;
        ctrl.reply(*m);
        auto status = proc.wait(3000);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
        // The container was cancelled first: the acknowledgement reached the unbind.
        EXPECT_EQ(proc.err().find("ERROR kcall"), std::string::npos) << proc.err();
    }

    void to_container(const void *data, size_t len) {
        ctrl.peer = container;
        ctrl.reply(data, len);
    }
    void to_container(const vek_msg_t &m) { to_container(&m, sizeof m); }

    Port ctrl{VEK_CTRL_PORT};
    Port ipc{VEK_IPC_PORT};
    Child proc;
    sockaddr_in container{};
};

TEST_F(ContainerTest, HelloIsAnsweredWithTheRequestsOwnMessage) {
    start("sleep");
    ASSERT_TRUE(proc.wait_for_out("ready", 3000));
    vek_msg_t hello = request(HELLO);
    hello.seq = 9;
    hello.srcdst = 3;
    to_container(hello);
    auto ack = ctrl.recv_msg(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->code, HELLO_ACK);
    EXPECT_EQ(ack->spid, proc.pid());
    EXPECT_EQ(ack->seq, 0u);
    EXPECT_EQ(ack->p_nr, kPnr);
    EXPECT_EQ(ack->p_endpoint, kEndpoint);
    EXPECT_EQ(ack->srcdst, 0);
    EXPECT_EQ(memcmp(&ack->mnxmsg, &hello.mnxmsg, sizeof(message)), 0);
    stop();
}

TEST_F(ContainerTest, CopyoutSendsTheBlockOfTheRequestedSize) {
    start("sleep");
    ASSERT_TRUE(proc.wait_for_out("ready", 3000));
    for (int n : {5, 19, 20, 25, 0, 4096}) {
        SCOPED_TRACE("COPYOUT " + std::to_string(n));
        to_container(request(COPYOUT, n));
        auto ack = ctrl.recv_msg(2000);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->code, COPYOUT_ACK);
        EXPECT_EQ(ack->mnxmsg.m_type, 0);
        EXPECT_EQ(ack->mnxmsg.m_u.m_m1.m1i1, n);
        auto block = ctrl.recv(2000);
        ASSERT_TRUE(block.has_value());
        std::string expected(size_t(n), '\0');
        memcpy(expected.data(), kLetters, std::min<size_t>(size_t(n), 19));
        EXPECT_EQ(*block, expected);
    }
    stop();
}

TEST_F(ContainerTest, CopyOfAnInvalidSizeIsRefusedWithoutData) {
    start("sleep");
    ASSERT_TRUE(proc.wait_for_out("ready", 3000));
    struct Case {
        int code, ack, n;
        const char *line;
    };
    for (Case c : {Case{COPYOUT, COPYOUT_ACK, 4097, "COPYOUT ERROR nbytes = 4097"},
                   Case{COPYOUT, COPYOUT_ACK, -1, "COPYOUT ERROR nbytes = -1"},
                   Case{COPYIN, COPYIN_ACK, 4097, "COPYIN ERROR nbytes = 4097"},
                   Case{COPYIN, COPYIN_ACK, -1, "COPYIN ERROR nbytes = -1"}}) {
        SCOPED_TRACE(c.line);
        to_container(request(c.code, c.n));
        auto ack = ctrl.recv_msg(2000);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->code, c.ack);
        EXPECT_EQ(ack->mnxmsg.m_type, 22);
        EXPECT_FALSE(ctrl.recv(300).has_value()) << "no block follows a refusal";
        EXPECT_TRUE(proc.wait_for_out(c.line, 1000));
    }
    // Neither refusal left the container waiting for a block: it still answers.
    to_container(request(HELLO));
    auto ack = ctrl.recv_msg(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->code, HELLO_ACK);
    stop();
}

TEST_F(ContainerTest, CopyinTakesOneBlockAndOtherRequestsGetNoAnswer) {
    start("sleep");
    ASSERT_TRUE(proc.wait_for_out("ready", 3000));
    for (int n : {0, 10}) {
        to_container(request(COPYIN, n));
        auto ack = ctrl.recv_msg(2000);
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->code, COPYIN_ACK);
        EXPECT_EQ(ack->mnxmsg.m_type, 0);
        to_container("1234567890", 10);
        ASSERT_TRUE(proc.wait_for_err("DATA: bytes=" + std::to_string(n), 2000)) << proc.err();
    }
    // A BIND is no request of the container's: printed, not answered.
    to_container(request(BIND));
    EXPECT_FALSE(ctrl.recv(300).has_value());
    EXPECT_TRUE(proc.wait_for_out("Bad request: FF01", 1000));
    to_container(request(HELLO));
    auto ack = ctrl.recv_msg(2000);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->code, HELLO_ACK);
    stop();
}

// _getpid keeps the MINIX call's -1 with errno (getpid itself never fails).
TEST_F(ContainerTest, GetpidRefusedByPmReturnsMinusOneWithErrno) {
    start("raw-pid");
    auto call = ipc.recv_msg(3000);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->code, SENDREC);
    EXPECT_EQ(call->srcdst, PM_PROC_NR);
    EXPECT_EQ(call->seq, 2u);
    EXPECT_EQ(call->mnxmsg.m_type, MNX_GETPID);
    EXPECT_EQ(call->mnxmsg.m_source, kEndpoint);
    call->code = RECEIVE_ACK;
    call->mnxmsg.m_type = -22;
    ipc.reply(*call);
    auto unbind = ctrl.recv_msg(3000);
    ASSERT_TRUE(unbind.has_value());
    EXPECT_EQ(unbind->code, UNBIND);
    unbind->code = UNBIND_ACK;
    ctrl.reply(*unbind);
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
    auto call = ipc.recv_msg(3000);
    ASSERT_TRUE(call.has_value());
    ASSERT_EQ(call->code, SENDREC);
    call->code = EBADSRCDST;
    ipc.reply(*call);

    // The old slot is let go (refused: the kernel forgot it), then a new bind.
    auto unbind = ctrl.recv_msg(3000);
    ASSERT_TRUE(unbind.has_value());
    EXPECT_EQ(unbind->code, UNBIND);
    unbind->code = EBADSRCDST;
    ctrl.reply(*unbind);
    constexpr int kNewEndpoint = 2 * GEN_SIZE + kPnr;
    auto bind1 = ctrl.recv_msg(3000);
    ASSERT_TRUE(bind1.has_value());
    ASSERT_EQ(bind1->code, BIND);
    bind1->code = BIND_ACK;
    bind1->p_nr = kPnr;
    bind1->p_endpoint = kNewEndpoint;
    ctrl.reply(*bind1);
    auto bind2 = ipc.recv_msg(3000);
    ASSERT_TRUE(bind2.has_value());
    EXPECT_EQ(bind2->p_endpoint, kNewEndpoint);
    bind2->code = BIND_ACK;
    ipc.reply(*bind2);

    auto again = ipc.recv_msg(3000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->code, SENDREC);
    EXPECT_EQ(again->p_endpoint, kNewEndpoint);
    EXPECT_EQ(again->mnxmsg.m_source, kNewEndpoint);
    EXPECT_EQ(again->mnxmsg.m_type, MNX_GETPID);
    again->code = RECEIVE_ACK;
    again->mnxmsg.m_type = 4242;
    ipc.reply(*again);

    auto last = ctrl.recv_msg(3000);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->code, UNBIND);
    EXPECT_EQ(last->p_endpoint, kNewEndpoint);
    last->code = UNBIND_ACK;
    ctrl.reply(*last);
    auto status = proc.wait(3000);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(proc.out().find("pid=4242 errno=0"), std::string::npos) << proc.out();
}

}  // namespace
