// Sends gathered in a batch: nothing leaves before the flush, everything
// leaves in order at the flush, and a datagram the host refuses is reported
// while the others still go.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "bound_udp.h"
#include "kernel.h"

namespace {

// A UDP socket on 127.0.0.1 that reads what the kernel side sent it.
struct Udp : BoundUdp {
    Udp() : BoundUdp(htonl(INADDR_LOOPBACK)) {}
    // The seq of the next datagram waiting, -1 when none waits.
    int next_seq() const
    {
        vek_msg_t m{};
        ssize_t n = recv(fd, &m, sizeof m, MSG_DONTWAIT);
        return n == VEK_MSG_SIZE ? static_cast<int>(m.seq) : -1;
    }
};

ipc_t datagram(int socket, const sockaddr_in &to, uint32_t seq)
{
    ipc_t ipc{};
    ipc.socket = socket;
    ipc.addr = to;
    ipc.vekmsg.code = SEND_ACK;
    ipc.vekmsg.seq = seq;
    return ipc;
}

// The datagrams one request owes, as a handler returns them.
replies_t owed(std::initializer_list<ipc_t> datagrams)
{
    replies_t out;
    for (const ipc_t &d : datagrams) out.add(d.socket, d.addr, d.vekmsg);
    return out;
}

TEST(SendBatch, NothingLeavesBeforeTheFlushAndAllLeaveInOrder)
{
    Udp from, to;
    send_batch_t batch("test", "gathering");
    for (uint32_t seq = 1; seq <= 100; seq++)  // more than one sendmmsg holds
        ASSERT_EQ(send_replies(owed({datagram(from.fd, to.addr, seq)}), "test", "gathering", &batch), 0);
    // A full stage went out on the way; what was staged since has not.
    std::vector<int> early;
    for (int s; (s = to.next_seq()) != -1;) early.push_back(s);
    ASSERT_LT(early.size(), 100u);
    EXPECT_EQ(flush_sends(&batch), 0);
    std::vector<int> all = early;
    for (int s; (s = to.next_seq()) != -1;) all.push_back(s);
    ASSERT_EQ(all.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(all[i], i + 1);
}

TEST(SendBatch, ARefusedDatagramIsReportedAndTheOthersStillGo)
{
    Udp from, to;
    sockaddr_in broadcast = to.addr;  // refused (EACCES): no SO_BROADCAST
    broadcast.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    send_batch_t batch("test", "gathering");
    replies_t out = owed({datagram(from.fd, to.addr, 1), datagram(from.fd, broadcast, 2),
                          datagram(from.fd, to.addr, 3)});
    ASSERT_EQ(send_replies(out, "test", "gathering", &batch), 0);
    EXPECT_EQ(to.next_seq(), -1);
    EXPECT_LT(flush_sends(&batch), 0);
    EXPECT_EQ(to.next_seq(), 1);
    EXPECT_EQ(to.next_seq(), 3);
    EXPECT_EQ(to.next_seq(), -1);
}

TEST(SendBatch, RepliesWithoutABatchLeaveAtOnce)
{
    Udp from, to;
    ASSERT_EQ(send_replies(owed({datagram(from.fd, to.addr, 7)}), "test", "at_once"), 0);
    EXPECT_EQ(to.next_seq(), 7);
}

}  // namespace
