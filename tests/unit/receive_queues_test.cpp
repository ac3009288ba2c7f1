// The IPC channel's requests between receive and service, without sockets:
// batches handed to rcv_admit as the receive would, requests taken with
// rcv_take. Little waiting: arrival order. A flood: the users take turns,
// however many there are, and a user's slots take turns within its turn.
// A full queue drops only its own slot's excess, never a request of the
// kernel's own user; a socket that names another user's process does not
// get into that process's queue.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"
#include "vekbinders.h"

namespace {

constexpr long kKernelUid = 4242;  // the kernel's own user, as the queues are told
constexpr int kFirstSlot = 8;
constexpr int kSlots = 40;         // slots 8..47 bound, slot s by user uid_of_slot(s)

// A bound slot's IPC socket and endpoint.
sockaddr_in ipc_of(int slot) { return loopback_addr(static_cast<uint16_t>(42000 + slot)); }
int endpoint_of(int slot) { return GEN_SIZE + slot; }
const sockaddr_in kStranger = loopback_addr(41999);
constexpr int kUnbound = -1;  // stands for the stranger's requests in the tables

class ReceiveQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        release_all_slots();
        q->own_uid = kKernelUid;
    }
    void TearDown() override { release_all_slots(); }

    // Binds slot s to Linux user uid.
    void bind(int s, long uid)
    {
        kproc_t *rp = proc_addr(s);
        rp->p_rts_flags = 0;
        rp->p_endpoint = endpoint_of(s);
        rp->p_ipc_addr = ipc_of(s);
        record_binder(rp, binder_t{getpid(), static_cast<uid_t>(uid), 0}, -1);
    }

    // Hands n requests of slot s (kUnbound: the stranger's, naming nobody)
    // to the queues as received batches, numbered first, first + 1, ...
    void receive(int s, int n, uint32_t first = 0)
    {
        receive_from(s == kUnbound ? kStranger : ipc_of(s), s == kUnbound ? 12345 : endpoint_of(s), n,
                     first);
    }
    void receive_from(const sockaddr_in &from, int ep, int n, uint32_t first = 0)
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

    // The slot of the next request served (kUnbound: the stranger's), its
    // seq into *seq; 0 when none waits.
    int take(uint32_t *seq = nullptr)
    {
        ipc_t ipc{};
        if (!rcv_take(q.get(), &ipc))
            return 0;
        if (seq != nullptr)
            *seq = ipc.vekmsg.seq;
        return ipc.vekmsg.p_endpoint == 12345 ? kUnbound : ipc.vekmsg.p_endpoint - GEN_SIZE;
    }

    std::unique_ptr<rcv_queues_t> q = std::make_unique<rcv_queues_t>();
    rcv_batch_t batch;
};

TEST_F(ReceiveQueues, WhileABatchWaitsRequestsAreServedInArrivalOrder)
{
    bind(8, 1000);
    bind(9, 2000);
    receive(8, 1, 1);
    receive(9, 1, 2);
    receive(kUnbound, 1, 3);
    receive(8, 1, 4);
    for (uint32_t seq = 1; seq <= 4; seq++) {
        uint32_t got = 0;
        take(&got);
        EXPECT_EQ(seq, got);
    }
    EXPECT_EQ(0, take());
}

// Under a flood (more than a batch waiting), the order in which slots are
// served: the users in turn, the slots of the user whose turn it is in
// turn, the sources that are not bound as one more user.
struct TurnCase {
    const char *what;
    std::map<int, long> users;                 // slot -> its user
    std::vector<std::pair<int, int>> requests; // (slot, how many), received in this order
    std::vector<int> served;                   // the first slots served
};

class Turns : public ReceiveQueues, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(Turns, ServeOneRequestPerSlotPerTurnWithinItsUser)
{
    const TurnCase &c = GetParam();
    for (const auto &[slot, uid] : c.users)
        bind(slot, uid);
    for (const auto &[slot, n] : c.requests)
        receive(slot, n);
    std::vector<int> served;
    for (size_t i = 0; i < c.served.size(); i++)
        served.push_back(take());
    EXPECT_EQ(c.served, served) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Flood, Turns,
    ::testing::Values(
        TurnCase{"one flooder, one honest request: served second",
                 {{8, 1000}, {9, 2000}},
                 {{8, 60}, {9, 1}},
                 {8, 9, 8, 8}},
        TurnCase{"a user with two slots: they share its turn",
                 {{8, 1000}, {10, 1000}, {9, 2000}},
                 {{8, 30}, {10, 30}, {9, 30}},
                 {8, 9, 10, 9, 8, 9, 10, 9}},
        TurnCase{"sources that are not bound: one more user",
                 {{8, 1000}, {9, 2000}},
                 {{kUnbound, 64}, {8, 20}, {9, 20}},
                 {kUnbound, 8, 9, kUnbound, 8, 9}}));

TEST_F(ReceiveQueues, AnyNumberOfUsersEachGetATurnInTheFirstRound)
{
    // More users than the old fixed sixteen queues, each flooding its slot
    // but one honest user whose one request comes last.
    for (int i = 0; i < kSlots; i++)
        bind(kFirstSlot + i, 10000 + i);
    for (int i = 0; i < kSlots - 1; i++)
        receive(kFirstSlot + i, RCV_SLOT_LEN);
    int honest = kFirstSlot + kSlots - 1;
    receive(honest, 1, 99);
    std::vector<int> first_round;
    for (int i = 0; i < kSlots; i++)
        first_round.push_back(take());
    EXPECT_NE(std::find(first_round.begin(), first_round.end(), honest), first_round.end());
    std::sort(first_round.begin(), first_round.end());
    EXPECT_EQ(first_round.end(), std::adjacent_find(first_round.begin(), first_round.end()))
        << "a slot served twice in one round";
}

// What each kind of queue keeps of a flood of 3 * RCV_SLOT_LEN requests.
struct DropCase {
    const char *what;
    long uid;  // the flooding slot's user
    int kept;
};

class Drops : public ReceiveQueues, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Drops, AFullQueueDropsOnlyItsOwnExcess)
{
    const DropCase &c = GetParam();
    bind(8, c.uid);
    bind(9, 2000);
    bind(10, c.uid);  // the flooder's other slot
    receive(8, 3 * RCV_SLOT_LEN, 1);
    receive(9, 1, 1);
    receive(10, 1, 1);
    EXPECT_EQ(c.kept + 2, q->held) << c.what;
    // The flooder's slot keeps the oldest of what came, in order.
    std::vector<uint32_t> flood;
    for (uint32_t seq; int s = take(&seq);)
        if (s == 8)
            flood.push_back(seq);
    ASSERT_EQ(size_t(c.kept), flood.size()) << c.what;
    for (int i = 0; i < c.kept; i++)
        ASSERT_EQ(uint32_t(i + 1), flood[size_t(i)]) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Flood, Drops,
                         ::testing::Values(DropCase{"another user's slot: its queue's length", 1000,
                                                    RCV_SLOT_LEN},
                                           DropCase{"the kernel's own user's: nothing dropped",
                                                    kKernelUid, 3 * RCV_SLOT_LEN}));

TEST_F(ReceiveQueues, AStrangerNamingAnotherUsersProcessFillsOnlyTheUnboundQueue)
{
    bind(8, 1000);
    receive_from(kStranger, endpoint_of(8), RCV_SLOT_LEN + 100);
    EXPECT_EQ(RCV_SLOT_LEN, q->held);
    receive(8, 1, 5);
    EXPECT_EQ(RCV_SLOT_LEN + 1, q->held);
}

TEST_F(ReceiveQueues, AShortDatagramIsDropped)
{
    bind(8, 1000);
    batch.count = 1;
    batch.len[0] = VEK_MSG_SIZE - 1;
    batch.from[0] = ipc_of(8);
    rcv_admit(q.get(), batch);
    EXPECT_EQ(0, q->held);
}

}  // namespace
