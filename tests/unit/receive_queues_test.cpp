// The IPC channel's requests between receive and service, without sockets:
// batches handed to rcv_admit as the receive would, requests taken with
// rcv_take. Little waiting: arrival order. A flood: the users take turns.
// A full queue drops only its own user's excess, and a socket that names
// another user's process does not get into that user's queue.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"
#include "vekbinders.h"

namespace {

struct User {
    int p_nr;
    uid_t uid;
    sockaddr_in ipc;
    int endpoint() const { return GEN_SIZE + p_nr; }
};

const User kAlice{8, 1000, loopback_addr(42001)};
const User kBob{9, 2000, loopback_addr(42003)};
const sockaddr_in kStranger = loopback_addr(42005);

class ReceiveQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_proc_table();
        for (const User &u : {kAlice, kBob}) {
            kproc_t *rp = proc_addr(u.p_nr);
            rp->p_rts_flags = 0;
            rp->p_endpoint = u.endpoint();
            rp->p_ipc_addr = u.ipc;
            record_binder(rp, binder_t{getpid(), u.uid, 0}, -1);
        }
    }
    void TearDown() override
    {
        for (const User &u : {kAlice, kBob})
            forget_binder(proc_addr(u.p_nr));
    }

    // Hands n requests to the queues as received batches: from `from`,
    // naming endpoint ep, numbered first, first + 1, ...
    void receive(const sockaddr_in &from, int ep, int n, uint32_t first = 0)
    {
        for (int done = 0; done < n;) {
            batch.count = 0;
            for (; batch.count < RCV_BATCH && done < n; batch.count++, done++) {
                vek_msg_t m{};
                m.code = SEND;
                m.p_endpoint = ep;
                m.seq = first + static_cast<uint32_t>(done);
                std::memcpy(batch.data[batch.count], &m, sizeof m);
                batch.len[batch.count] = VEK_MSG_SIZE;
                batch.from[batch.count] = from;
            }
            rcv_admit(q.get(), batch);
        }
    }

    // The (endpoint, seq) of the next request served, or (0, 0).
    std::pair<int, uint32_t> take()
    {
        ipc_t ipc{};
        if (!rcv_take(q.get(), &ipc))
            return {0, 0};
        return {ipc.vekmsg.p_endpoint, ipc.vekmsg.seq};
    }

    std::unique_ptr<rcv_queues_t> q = std::make_unique<rcv_queues_t>();
    rcv_batch_t batch;
};

TEST_F(ReceiveQueues, WhileABatchWaitsRequestsAreServedInArrivalOrder)
{
    receive(kAlice.ipc, kAlice.endpoint(), 1, 1);
    receive(kBob.ipc, kBob.endpoint(), 1, 2);
    receive(kStranger, NONE, 1, 3);
    receive(kAlice.ipc, kAlice.endpoint(), 1, 4);
    for (uint32_t seq = 1; seq <= 4; seq++)
        EXPECT_EQ(seq, take().second);
    EXPECT_EQ(0, take().first);
}

TEST_F(ReceiveQueues, UnderAFloodEveryUserTakesATurn)
{
    receive(kAlice.ipc, kAlice.endpoint(), 500);
    receive(kStranger, 12345, 500);
    receive(kBob.ipc, kBob.endpoint(), 1, 77);
    // Bob's one request is served among the first three, one of each queue.
    std::vector<int> first;
    for (int i = 0; i < 3; i++)
        first.push_back(take().first);
    EXPECT_NE(std::find(first.begin(), first.end(), kBob.endpoint()), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), kAlice.endpoint()), first.end());
    EXPECT_NE(std::find(first.begin(), first.end(), 12345), first.end());
}

TEST_F(ReceiveQueues, AFullQueueDropsOnlyItsOwnExcess)
{
    // A stranger's socket naming Alice's process floods the shared queue of
    // sources that are not bound, not Alice's.
    receive(kStranger, kAlice.endpoint(), RCV_QUEUE_LEN + 100);
    EXPECT_EQ(RCV_QUEUE_LEN, q->held);
    receive(kAlice.ipc, kAlice.endpoint(), 1, 5);
    receive(kBob.ipc, kBob.endpoint(), 1, 6);
    EXPECT_EQ(RCV_QUEUE_LEN + 2, q->held);
    // Alice's own flood fills her queue; Bob's request still gets in.
    receive(kAlice.ipc, kAlice.endpoint(), RCV_QUEUE_LEN + 100);
    receive(kBob.ipc, kBob.endpoint(), 1, 7);
    // The stranger's queue, Alice's, full both, and Bob's two.
    EXPECT_EQ(2 * RCV_QUEUE_LEN + 2, q->held);
}

TEST_F(ReceiveQueues, AShortDatagramIsDropped)
{
    batch.count = 1;
    batch.len[0] = VEK_MSG_SIZE - 1;
    batch.from[0] = kAlice.ipc;
    rcv_admit(q.get(), batch);
    EXPECT_EQ(0, q->held);
}

}  // namespace
