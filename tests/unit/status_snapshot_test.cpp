// The status socket's snapshot and what vekps makes of it: the kernel's
// text carries each slot's flags, queue, pending notifications and liveness
// without changing them; states read as words; every cycle of the wait-for
// graph is named, and only cycles.
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel.h"
#include "vekstatus.h"
#include "vekstatus_client.h"
#include "vekwaitfor.h"

using namespace vekstatus;

namespace {

// A user slot bound by hand: name, Linux pid, generation 1.
kproc_t *bind_slot(int p, const char *name)
{
    kproc_t *rp = proc_addr(p);
    reset_slot(rp, p);
    rp->p_rts_flags = 0;
    rp->p_endpoint = GEN_SIZE + p;
    rp->p_lpid = 4000 + p;
    std::memset(rp->p_name, 0, VEK_NAME_LEN);
    std::memcpy(rp->p_name, name, strnlen(name, VEK_NAME_LEN));
    return rp;
}

TEST(StatusSnapshot, CarriesQueuesPendingBitsAndLivenessWithoutChangingThem)
{
    release_all_slots();
    kproc_t *a = bind_slot(8, "a"), *b = bind_slot(9, "b"), *c = bind_slot(10, "eightchr");
    a->p_rts_flags = SENDING;
    a->p_sendto_e = c->p_endpoint;
    b->p_rts_flags = SENDING | RECEIVING;
    b->p_sendto_e = b->p_getfrom_e = c->p_endpoint;
    c->p_senders = a;
    a->p_next_sender = b;
    c->p_notify_pending.set(size_t(9 + NR_TASKS));
    c->p_notify_pending.set(size_t(-2 + NR_TASKS));
    a->hello = 2;
    a->dead = 1;
    kproc_t before = *a;

    std::string why;
    std::optional<Status> st = parse_status(status_snapshot(), &why);
    ASSERT_TRUE(st) << why;
    EXPECT_EQ(getpid(), st->kpid);
    ASSERT_EQ(3u, st->slots.size()) << "bound slots only";
    const Slot *sa = st->by_nr(8), *sc = st->by_nr(10);
    ASSERT_TRUE(sa && sc);
    EXPECT_EQ("eightchr", sc->name) << "a full 8-byte name has no terminating zero";
    EXPECT_EQ(35547, sa->endpoint);
    EXPECT_EQ(4008, sa->lpid);
    EXPECT_EQ(2u, sa->hello);
    EXPECT_EQ(1u, sa->dead);
    EXPECT_EQ((std::vector<int>{8, 9}), sc->senders);
    EXPECT_EQ((std::vector<int>{-2, 9}), sc->pending);
    EXPECT_EQ("sending to eightchr(10) — 1st in its queue", state_text(*st, *sa));
    EXPECT_EQ("in sendrec to eightchr(10) — 2nd in its queue", state_text(*st, *st->by_nr(9)));
    // Reading the table is no sign of anybody's life, and no probe.
    EXPECT_EQ(before.hello, a->hello);
    EXPECT_EQ(before.dead, a->dead);
    EXPECT_EQ(before.p_rts_flags, a->p_rts_flags);
}

TEST(StatusSnapshot, SendrecReplyHalfIsToldFromAPlainReceive)
{
    release_all_slots();
    kproc_t *a = bind_slot(8, "a"), *b = bind_slot(9, "b");
    bind_slot(10, "srv");
    for (kproc_t *rp : {a, b}) {
        rp->p_rts_flags = RECEIVING;
        rp->p_getfrom_e = proc_addr(10)->p_endpoint;
    }
    a->p_rts_flags |= REPLY_WAIT;  // a's receive is its sendrec's reply half, b's a plain one
    std::string why;
    std::optional<Status> st = parse_status(status_snapshot(), &why);
    ASSERT_TRUE(st) << why;
    EXPECT_EQ("waiting for the reply of srv(10)", state_text(*st, *st->by_nr(8)));
    EXPECT_EQ("receiving from srv(10)", state_text(*st, *st->by_nr(9)));
    a->p_rts_flags = 0;  // the reply came: a no longer waits for it
    st = parse_status(status_snapshot(), &why);
    ASSERT_TRUE(st) << why;
    EXPECT_FALSE(st->by_nr(8)->sendrec);
}

// A slot of a hand-made status: process number nr, endpoint GEN_SIZE + nr.
struct S {
    const char *name;
    int nr;
    unsigned flags;   // 4 SENDING, 8 RECEIVING
    // Serves both halves when both flags are set, and has no effect when flags is 0.
    int partner;      // process number waited for; ANY for a receive from ANY
    // Needed only for a slot that is just RECEIVING, its request already taken; with both flags
    // set the state reads as a sendrec without it.
    bool sendrec = false;
};

Status status_of(const std::vector<S> &slots)
{
    Status st;
    for (const S &s : slots) {
        Slot x;
        x.name = s.name;
        x.nr = s.nr;
        x.endpoint = GEN_SIZE + s.nr;
        x.flags = s.flags;
        int ep = s.partner == ANY ? ANY : GEN_SIZE + s.partner;
        x.sendto = (s.flags & SENDING) ? ep : NONE;
        x.getfrom = (s.flags & RECEIVING) ? ep : NONE;
        x.sendrec = s.sendrec;
        st.slots.push_back(x);
    }
    for (Slot &x : st.slots)  // queues in table order
        if (x.flags & SENDING)
            for (Slot &d : st.slots)
                if (d.endpoint == x.sendto)
                    d.senders.push_back(x.nr);
    return st;
}

TEST(WaitForGraph, EveryCycleIsNamedAndNothingElse)
{
    constexpr unsigned SR = SENDING | RECEIVING;
    struct Case {
        const char *what;
        std::vector<S> slots;
        // Full texts in the order reported; empty means no cycle. A cycle is told from its lowest
        // process number on: in the three-slot case d(8) only waits on the cycle, so the text
        // starts at a(9). Cycles are ordered the same way, so a(9) comes before x(20) although x
        // is listed first.
        std::vector<std::string> want;
    } cases[] = {
        {"two in sendrec to each other",
         {{"a", 9, SR, 10}, {"b", 10, SR, 9}},
         {"deadlock: a(9) → b(10) → a(9), each in sendrec to the next"}},
        {"three in sendrec, a chain that waits on the cycle left out",
         {{"d", 8, SR, 9}, {"a", 9, SR, 10}, {"b", 10, SR, 11}, {"c", 11, SR, 9}},
         {"deadlock: a(9) → b(10) → c(11) → a(9), each in sendrec to the next"}},
        {"mixed waits",
         {{"a", 9, SENDING, 10}, {"b", 10, RECEIVING, 11}, {"c", 11, RECEIVING, 9, true}},
         {"deadlock: a(9) → b(10) → c(11) → a(9): a(9) sending to b(10), b(10) receiving "
          "from c(11), c(11) waiting for the reply of a(9)"}},
        {"two receivers naming each other",
         {{"a", 9, RECEIVING, 10}, {"b", 10, RECEIVING, 9}},
         {"deadlock: a(9) → b(10) → a(9), each receiving from the next"}},
        {"two cycles, lowest first",
         {{"x", 20, SENDING, 21}, {"y", 21, SENDING, 20}, {"a", 9, SR, 10}, {"b", 10, SR, 9}},
         {"deadlock: a(9) → b(10) → a(9), each in sendrec to the next",
          "deadlock: x(20) → y(21) → x(20), each sending to the next"}},
        {"a receive from ANY ends every chain",
         {{"pm", 0, RECEIVING, ANY}, {"a", 9, SR, 0}, {"b", 10, SR, 9}},
         {}},
        {"a chain with no cycle", {{"a", 9, SENDING, 10}, {"b", 10, SENDING, 11}, {"c", 11, 0, 0}}, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Status st = status_of(k.slots);
        std::vector<std::string> got;
        for (const std::vector<int> &cycle : find_cycles(st))
            got.push_back(cycle_text(st, cycle));
        // Comparing whole vectors makes a missing cycle, an extra one and a wrong order all fail.
        EXPECT_EQ(k.want, got);
    }
}

TEST(WaitForGraph, StatesReadAsWords)
{
    Status st = status_of({{"pm", 0, RECEIVING, ANY}, {"a", 9, SENDING, 0}, {"b", 10, SENDING | RECEIVING, 0},
                           {"c", 11, RECEIVING, 0, true}, {"d", 12, 0, 0}});
    // The explicit length keeps exactly three bytes: the letter, the control byte 0x01 and a
    // space. The last two come back from label as \x01 and \x20.
    st.slots[4].name = std::string("d\x01 ", 3);
    EXPECT_EQ("receiving from ANY", state_text(st, st.slots[0]));
    EXPECT_EQ("sending to pm(0) — 1st in its queue", state_text(st, st.slots[1]));
    // a(9) and b(10) both send to pm, so b is 2nd. c(11) is only RECEIVING, stands in no queue,
    // and its text gives no place.
    EXPECT_EQ("in sendrec to pm(0) — 2nd in its queue", state_text(st, st.slots[2]));
    EXPECT_EQ("waiting for the reply of pm(0)", state_text(st, st.slots[3]));
    EXPECT_EQ("running", state_text(st, st.slots[4]));
    EXPECT_EQ("d\\x01\\x20(12)", label(st.slots[4])) << "outside bytes are escaped";
}

TEST(StatusText, RefusalsAndBrokenTextAreErrors)
{
    struct Case {
        const char *text;
        // A part the error message must contain, not the whole message.
        const char *why;
    } cases[] = {
        {"refused: only uid 0 (the kernel's user) and root may read its status\n", "refused"},
        {"vekstatus 1 kpid=1 uid=0\nslot nr=8\nend\n", "malformed"},
        {"vekstatus 1 kpid=1 uid=0\n", "ended early"},
        {"vekstatus 99 kpid=1 uid=0\nend\n", "version 99"},
        {"", "not a status"},
    };
    for (const Case &k : cases) {
        // Fresh for each case, so a message left by an earlier one can't satisfy the check.
        std::string why;
        EXPECT_FALSE(parse_status(k.text, &why)) << k.text;
        EXPECT_NE(std::string::npos, why.find(k.why)) << why;
    }
}

}  // namespace
