// The kernel's check of its table's invariants: a table the handlers leave
// passes, and each way of breaking a queue, a flag, an endpoint, a wait, a
// pending notification or what is kept beside a slot is found and named.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"
#include "vek_process.h"

namespace {

constexpr int A = 8, B = 9, C = 10;  // three bound user slots

kproc_t *slot(int p) { return proc_addr(p); }

kproc_t not_in_table;  // a record a broken link may point at

// The table as start-up leaves it, with A, B and C bound and ready.
void bound_table()
{
    release_all_slots();
    for (int p : {A, B, C}) {
        slot(p)->p_rts_flags = 0;
        slot(p)->p_endpoint = GEN_SIZE + p;
    }
}

// s blocked sending to d, at the tail of d's queue.
void queue_at(int s, int d)
{
    slot(s)->p_rts_flags |= SENDING;
    slot(s)->p_sendto_e = slot(d)->p_endpoint;
    kproc_t **pp = &slot(d)->p_senders;
    while (*pp != nullptr) pp = &(*pp)->p_next_sender;
    *pp = slot(s);
}

std::string fault()
{
    char why[160] = "";
    return proc_table_sound(why, sizeof why) ? "" : why;
}

TEST(TableInvariants, TablesThatHandlersLeaveAreSound)
{
    bound_table();
    EXPECT_EQ(fault(), "");
    queue_at(B, A);
    queue_at(C, A);
    slot(A)->p_rts_flags = RECEIVING;
    slot(A)->p_getfrom_e = ANY;
    slot(C)->p_rts_flags |= RECEIVING | REPLY_WAIT;  // a sendrec caller, still queued
    slot(C)->p_getfrom_e = slot(A)->p_endpoint;
    slot(B)->p_notify_pending.set(C + NR_TASKS);
    EXPECT_EQ(fault(), "");
}

// An unbind gives back everything the slot held: the IPC bind it still
// awaited and the copy block it announced go with it, and a block from its
// address is no longer taken.
TEST(TableInvariants, AnUnbindReleasesTheWholeSlot)
{
    release_all_slots();
    ipc_t req{};
    req.addr = loopback_addr(41500);
    req.vekmsg = vektest::make_bind(4242, "MXcopy");
    {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        replies_t out = do_bind(&req);
        ASSERT_EQ(BIND_ACK, out.item[0].msg.code);
        kproc_t *rp = proc_addr(out.item[0].msg.p_nr);
        req.vekmsg = out.item[0].msg;
        req.vekmsg.code = COPYOUT_ACK;
        req.vekmsg.mnxmsg.m_u.m_m1.m1i1 = 20;
        ASSERT_EQ(0, do_copyout(&req));
        EXPECT_TRUE(slot_of(rp)->copy_wait.used);
        EXPECT_TRUE(slot_of(rp)->ipc_bind.pending);
        EXPECT_EQ(fault(), "");
        req.vekmsg.code = UNBIND;
        ASSERT_EQ(UNBIND_ACK, do_unbind(&req).item[0].msg.code);
        EXPECT_FALSE(slot_of(rp)->copy_wait.used);
        EXPECT_FALSE(slot_of(rp)->ipc_bind.pending);
        EXPECT_EQ(0, slot_of(rp)->binding.binder.serial);
        EXPECT_EQ(fault(), "");
    }
    EXPECT_FALSE(take_copy_block(req.addr, "12345678901234567890", 20));
}

struct BrokenCase {
    const char *what;
    std::function<void()> breakit;
    const char *named;  // a part of the description the check must give
};

TEST(TableInvariants, EachBrokenInvariantIsFoundAndNamed)
{
    const BrokenCase cases[] = {
        {"a queue that loops", [] { queue_at(B, A); slot(B)->p_next_sender = slot(B); },
         "p_nr=9 stands twice"},
        {"one slot in two queues", [] { queue_at(B, A); slot(C)->p_senders = slot(B); },
         "stands twice"},
        {"a link outside the table", [] { slot(A)->p_senders = &not_in_table; },
         "points outside the table"},
        {"queued but not sending", [] { queue_at(B, A); slot(B)->p_rts_flags = 0; },
         "p_nr=9 is queued at p_nr=8 but not sending"},
        {"queued at one, sending to another",
         [] { queue_at(B, A); slot(B)->p_sendto_e = slot(C)->p_endpoint; }, "but sends to"},
        {"a free slot with a queue", [] { queue_at(B, A); slot(A)->p_rts_flags = SLOT_FREE; },
         "free p_nr=8 has a sender queue"},
        {"SENDING in no queue", [] { slot(B)->p_rts_flags = SENDING; },
         "p_nr=9 is SENDING but in no queue"},
        {"a link from a slot in no queue", [] { slot(B)->p_next_sender = slot(C); },
         "stands in no queue but links"},
        {"an unknown flag", [] { slot(A)->p_rts_flags = 0x02; }, "p_nr=8 has flags 2"},
        {"a reply awaited without receiving", [] { slot(A)->p_rts_flags = REPLY_WAIT; },
         "waits for a reply without receiving"},
        {"waiting for a free slot",
         [] {
             slot(A)->p_rts_flags = RECEIVING;
             slot(A)->p_getfrom_e = GEN_SIZE + 11;
         },
         "waits for 35550, which names no bound slot"},
        {"waiting for an older generation",
         [] {
             slot(A)->p_rts_flags = RECEIVING;
             slot(A)->p_getfrom_e = slot(B)->p_endpoint + GEN_SIZE;
         },
         "names no bound slot"},
        {"waiting for itself",
         [] {
             slot(A)->p_rts_flags = RECEIVING;
             slot(A)->p_getfrom_e = slot(A)->p_endpoint;
         },
         "p_nr=8 waits for itself"},
        {"an endpoint of another slot", [] { slot(A)->p_endpoint = GEN_SIZE + B; },
         "p_nr=8 has endpoint"},
        {"a system slot's endpoint moved", [] { slot(0)->p_endpoint = GEN_SIZE; },
         "p_nr=0 has endpoint"},
        {"a notification from a free slot", [] { slot(A)->p_notify_pending.set(11 + NR_TASKS); },
         "p_nr=8 holds a notification of free p_nr=11"},
        {"a slot that is not its index", [] { slot(C)->p_nr = B; }, "holds p_nr=9"},
        // What is kept beside a free slot's entry: nothing of its last binding.
        {"a free slot with a binder", [] { slot_of(slot(11))->binding.binder.serial = 7; },
         "free p_nr=11 has a binder"},
        {"a free slot holding a socket", [] { slot_of(slot(11))->binding.held_fd[HELD_IPC] = 0; },
         "free p_nr=11 holds a socket"},
        {"a free slot watched", [] { slot_of(slot(11))->watch.pidfd = 0; },
         "free p_nr=11 is watched"},
        {"a free slot awaiting an IPC bind", [] { slot_of(slot(11))->ipc_bind.pending = true; },
         "free p_nr=11 awaits an IPC bind"},
        {"a free slot awaiting a copy block", [] { slot_of(slot(11))->copy_wait.used = true; },
         "free p_nr=11 awaits a copy block"},
        {"both sockets flagged held, one held",
         [] {
             slot_of(slot(A))->binding.held_fd[HELD_CTRL] = 0;
             slot_of(slot(A))->binding.both_held = true;
         },
         "p_nr=8: both sockets are not held"},
        {"an IPC bind awaited once the address is recorded",
         [] {
             slot(A)->p_ipc_addr.sin_family = AF_INET;
             slot_of(slot(A))->ipc_bind.pending = true;
         },
         "p_nr=8 awaits its IPC bind with an IPC address"},
        {"a copy block awaited from a foreign address",
         [] {
             slot(A)->p_ctrl_addr.sin_port = 1;
             slot_of(slot(A))->copy_wait.used = true;
             slot_of(slot(A))->copy_wait.from.sin_port = 2;
         },
         "p_nr=8 awaits a copy block from another address"},
    };
    for (const BrokenCase &c : cases) {
        bound_table();
        c.breakit();
        std::string why = fault();
        EXPECT_NE(why.find(c.named), std::string::npos)
            << c.what << ": \"" << why << "\" does not name \"" << c.named << "\"";
        // The broken notes are forgotten, not released: the descriptors
        // above are not the kernel's to close.
        for (slot_t &sl : slots) {
            sl.binding.binder.serial = 0;
            sl.binding.held_fd[HELD_CTRL] = sl.binding.held_fd[HELD_IPC] = -1;
            sl.binding.both_held = false;
            sl.watch.pidfd = -1;
        }
    }
}

}  // namespace
