// A flood from one Linux user does not queue another user's requests behind
// it: the kernel serves its IPC channel per user, in turn, so an honest
// request waits behind a bounded number of the flood's, however many are
// waiting; the flood's excess is dropped, never an honest request.
//
// The flood comes from a process of a second user (nobody, through
// setpriv), bound as a MINIX process, that sends requests from its IPC
// socket as fast as the host takes them, without waiting for their answers
// (of a code that is no request, so that each served one is answered); the honest process,
// this test's user, makes its calls in the middle of it. Which answers came
// first is read from the wire: both sockets stamp every answer as it
// arrives (SO_TIMESTAMPNS), so the flood's answers that reached the flooder
// before the honest answer are the flood requests served before it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "trust_peer.h"
#include "vek_process.h"

using namespace vektest;

namespace {

// Requests the flood has waiting in the kernel's socket: far more than one
// slot's queue holds (64), within what the socket takes (32 MiB).
constexpr int kFlood = 20000;
// What an honest request may wait behind: the flood's requests served
// before it. The kernel's bound is a few per read of its socket (a read
// takes up to 4096 datagrams); the test allows 1024.
// Served in arrival order, it waited behind the whole flood.
constexpr long kMostServedBefore = 1024;

// The arrival time (CLOCK_REALTIME, ns) of the next datagram on fd, within
// timeout_ms; -1 on silence. The datagram itself into *m.
long long recv_stamped(int fd, vek_msg_t *m, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return -1;
    char control[64];
    iovec v{m, sizeof *m};
    msghdr h{};
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    if (recvmsg(fd, &h, 0) < 0)
        return -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return ts.tv_sec * 1000000000LL + ts.tv_nsec;
        }
    return -1;
}

// The times the flooder's answers arrived, from its "answers=N at=..." line.
std::vector<long long> answer_times(const std::string &out)
{
    std::vector<long long> at;
    size_t from = out.find(" at=");
    if (from == std::string::npos)
        return at;
    std::istringstream in(out.substr(from + 4, out.find('\n', from) - from - 4));
    std::string t;
    while (std::getline(in, t, ','))
        at.push_back(std::stoll(t));
    return at;
}

class FloodFairnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!can_become_nobody())
            GTEST_SKIP() << "acting as another Linux user needs root";
        ASSERT_TRUE(kernel.start());
    }
    Kernel kernel;
};

// The reproduction: a flood of another user's requests waits in the
// kernel's socket when an honest process makes its request. It is answered
// after at most a bounded part of the flood, and its calls to the system
// task meanwhile are answered too.
TEST_F(FloodFairnessTest, AnHonestRequestDoesNotWaitBehindAnotherUsersFlood)
{
    RawProc honest;
    ASSERT_TRUE(honest.bind("MXhonest"));
    int on = 1;
    ASSERT_EQ(0, setsockopt(honest.ipc.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on));

    Child flooder = start_peer({"flood", std::to_string(kFlood), std::to_string(honest.endpoint)},
                               true);
    ASSERT_TRUE(flooder.wait_for_out("bound ", 5000)) << flooder.out() << flooder.err();

    // The whole flood waits in the kernel's socket, the honest request
    // right behind it: the kernel is stopped while they are sent.
    ASSERT_EQ(0, kill(kernel.proc().pid(), SIGSTOP));
    kill(flooder.pid(), SIGUSR1);
    bool flooded = flooder.wait_for_out("flooded", 20000);
    honest.request(SEND, honest.endpoint);  // refused at once: a send to oneself
    kill(kernel.proc().pid(), SIGCONT);
    ASSERT_TRUE(flooded) << flooder.err();

    vek_msg_t a{};
    long long answered = recv_stamped(honest.ipc.fd(), &a, 30000);
    ASSERT_GE(answered, 0) << "the honest request behind the flood was not answered";
    EXPECT_EQ(EBADSRCDST, a.code);
    // Times calls to the system task while the flood is served.
    for (int i = 0; i < 3; i++) {
        honest.request(SENDREC, SYSTEM, body(TIMES_CALL));
        vek_msg_t t{};
        ASSERT_GE(recv_stamped(honest.ipc.fd(), &t, 30000), 0) << "times call " << i << " not answered";
        EXPECT_EQ(RECEIVE_ACK, t.code);
        EXPECT_EQ(SYSTEM, t.mnxmsg.m_source);
    }

    ASSERT_TRUE(flooder.wait_for_out("answers=", 60000)) << flooder.err();
    std::vector<long long> flood = answer_times(flooder.out());
    ASSERT_FALSE(flood.empty());
    std::sort(flood.begin(), flood.end());
    // The flood's requests the kernel served before the honest one: their
    // answers reached the flooder first.
    long served_before = std::lower_bound(flood.begin(), flood.end(), answered) - flood.begin();
    RecordProperty("flood_answers", static_cast<int>(flood.size()));
    RecordProperty("flood_served_before_the_honest_request", static_cast<int>(served_before));
    EXPECT_LE(served_before, kMostServedBefore) << "of " << flood.size() << " flood answers";
}

}  // namespace
