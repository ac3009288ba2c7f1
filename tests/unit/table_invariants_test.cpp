// The kernel's check of its table's invariants: a table the handlers leave
// passes, and each way of breaking a queue, a flag, an endpoint, a wait or a
// pending notification is found and named.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kernel.h"

namespace {

constexpr int A = 8, B = 9, C = 10;  // three bound user slots

kproc_t *slot(int p) { return proc_addr(p); }

kproc_t not_in_table;  // a record a broken link may point at

// The table as start-up leaves it, with A, B and C bound and ready.
void bound_table()
{
    init_proc_table();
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
    };
    for (const BrokenCase &c : cases) {
        bound_table();
        c.breakit();
        std::string why = fault();
        EXPECT_NE(why.find(c.named), std::string::npos)
            << c.what << ": \"" << why << "\" does not name \"" << c.named << "\"";
    }
}

}  // namespace
