// Endpoint arithmetic, generations and slot choice, driven in process on the
// kernel's own table (kproc): do_bind returns the answer it owes, so no
// socket is needed.
#include <arpa/inet.h>
#include <climits>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel.h"
#include "kernel_addr.h"
#include "vek_process.h"

namespace {

class TableTest : public ::testing::Test {
protected:
    void SetUp() override { init_proc_table(); }

    // Serves a BIND named name as if it came from addr_; returns the one
    // answer the kernel owes for it.
    vek_msg_t bind_named(const char *name, uint32_t seq = 0)
    {
        ctrl_.vekmsg = vektest::make_bind(777, name, seq);
        ctrl_.addr = addr_;
        // One control socket holds one slot: the slot that this address
        // bound before is taken to be another process's.
        for (kproc_t &rp : kproc)
            if (rp.p_ctrl_addr.sin_port == addr_.sin_port)
                rp.p_ctrl_addr.sin_port = 0;
        replies_t out = do_bind(&ctrl_);
        EXPECT_EQ(1, out.count) << "BIND " << name << " owes one answer";
        if (out.count != 1)
            return vek_msg_t{};
        EXPECT_EQ(addr_.sin_port, out.item[0].to.sin_port) << "answered to its source";
        return out.item[0].msg;
    }

    ipc_t ctrl_{};
    sockaddr_in addr_ = loopback_addr(40000);
};

TEST_F(TableTest, CheckEndpointResolvesOnlyBoundSlotsInRange)
{
    ASSERT_EQ(BIND_ACK, bind_named("system").code);
    ASSERT_EQ(GEN_SIZE + 8, bind_named("MX00042").p_endpoint);
    struct Case {
        int endpoint;
        int want;
    } cases[] = {
        {SYSTEM, SYSTEM},
        {GEN_SIZE + 8, 8},
        {2 * GEN_SIZE + 8, NONE},  // a newer generation names nobody
        {8, NONE},                 // nor an older one
        {GEN_SIZE + 9, NONE},   // slot 9 is free
        {CLOCK, NONE},          // free system slot
        {-5, NONE},
        {NONE, NONE},
        {ANY, NONE},
        {GEN_SIZE + 100, NONE},
        {INT_MIN, NONE},
        {INT_MAX, NONE},        // endpoint + 4 would overflow
        {INT_MAX - 3, NONE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, check_endpoint(c.endpoint)) << "endpoint " << c.endpoint;
}

TEST_F(TableTest, EachBindOfAUserSlotTakesTheNextGeneration)
{
    vek_msg_t first = bind_named("MX00042");
    EXPECT_EQ(8, first.p_nr);
    EXPECT_EQ(GEN_SIZE + 8, first.p_endpoint);
    EXPECT_EQ(0u, first.seq);
    kproc_t *rp = proc_addr(8);
    EXPECT_EQ(1u, rp->kseq);
    EXPECT_EQ(1u, rp->pseq);
    EXPECT_EQ(777, rp->p_lpid);
    EXPECT_EQ(std::string("MX00042"), std::string(rp->p_name, strnlen(rp->p_name, VEK_NAME_LEN)));
    EXPECT_EQ(addr_.sin_port, rp->p_ctrl_addr.sin_port);

    // A slot freed as dead still holds its counts; the next process starts afresh.
    rp->p_rts_flags = SLOT_FREE;
    rp->hello = 5;
    rp->dead = 3;
    EXPECT_EQ(2 * GEN_SIZE + 8, bind_named("MX00043").p_endpoint);
    EXPECT_EQ(0u, rp->hello);
    EXPECT_EQ(0u, rp->dead);

    // The highest generation wraps to 1; the largest endpoint still resolves.
    rp = proc_addr(99);
    rp->p_endpoint = MAX_GEN * GEN_SIZE + 99;
    for (int p = 8; p < 99; p++)
        proc_addr(p)->p_rts_flags = 0;
    EXPECT_EQ(GEN_SIZE + 99, bind_named("MX00044").p_endpoint);
    rp->p_rts_flags = SLOT_FREE;
    rp->p_endpoint = MAX_GEN * GEN_SIZE + 99 - GEN_SIZE;
    EXPECT_EQ(MAX_GEN * GEN_SIZE + 99, bind_named("MX00045").p_endpoint);
    EXPECT_EQ(99, check_endpoint(MAX_GEN * GEN_SIZE + 99));
}

// No endpoint repeats before every user slot has gone through all its
// generations: a slot whose generations would start again is passed over
// while another is free in the current lap; when none is, the lowest starts
// again (a line says so) and stays the choice through its new lap.
TEST_F(TableTest, AnEndpointRepeatsOnlyAfterEverySlotWentThroughItsGenerations)
{
    proc_addr(8)->p_endpoint = MAX_GEN * GEN_SIZE + 8;
    EXPECT_EQ(GEN_SIZE + 9, bind_named("a").p_endpoint) << "slot 8 would start again";
    for (int p = FIRST_USER_NR; p < NR_PROCS; p++) {
        proc_addr(p)->p_rts_flags = SLOT_FREE;
        proc_addr(p)->p_endpoint = MAX_GEN * GEN_SIZE + p;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(GEN_SIZE + 8, bind_named("b").p_endpoint) << "every slot at its last generation";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("p_nr=8 start again at generation 1")) << err;
    proc_addr(8)->p_rts_flags = SLOT_FREE;
    EXPECT_EQ(2 * GEN_SIZE + 8, bind_named("c").p_endpoint) << "slot 8 goes on in its new lap";
    proc_addr(8)->p_endpoint = MAX_GEN * GEN_SIZE + 8;
    proc_addr(8)->p_rts_flags = SLOT_FREE;
    EXPECT_EQ(GEN_SIZE + 9, bind_named("d").p_endpoint)
        << "slot 8 would start a second lap: slot 9 starts its first";
}

TEST_F(TableTest, SlotChoiceByNameAndByNumber)
{
    struct Case {
        const char *name;
        int p_nr;
    } cases[] = {
        {"idle", -4}, {"clock", -3}, {"system", -2}, {"kernel", -1}, {"pm", 0},
        {"ds", 6},    {"init", 7},   {"systemd", 8}, {"pmx", 8},     {"MX00042", 8},
        {"", 8},      {"echo", 8},
    };
    for (const Case &c : cases) {
        init_proc_table();
        vek_msg_t a = bind_named(c.name);
        EXPECT_EQ(BIND_ACK, a.code) << c.name;
        EXPECT_EQ(c.p_nr, a.p_nr) << c.name;
        // A system slot's endpoint is its number; a user slot's the first generation.
        EXPECT_EQ(c.p_nr < FIRST_USER_NR ? c.p_nr : GEN_SIZE + c.p_nr, a.p_endpoint) << c.name;
    }
    // The lowest free user slot is taken first.
    init_proc_table();
    bind_named("a");
    bind_named("b");
    proc_addr(8)->p_rts_flags = SLOT_FREE;
    EXPECT_EQ(8, bind_named("c").p_nr);
    EXPECT_EQ(10, bind_named("d").p_nr);
}

// Freeing a slot that stands in the middle of a sender queue leaves the
// others queued in order; a process queued at the freed slot is released
// with EBADSRCDST carrying the number of its pending request.
TEST_F(TableTest, FreeingASlotUnlinksItFromTheQueueItStandsIn)
{
    for (const char *n : {"dst", "s1", "s2", "s3", "t1"})
        bind_named(n);
    kproc_t *dst = proc_addr(8), *s1 = proc_addr(9), *s2 = proc_addr(10), *s3 = proc_addr(11),
            *t1 = proc_addr(12);
    dst->p_senders = s1;
    s1->p_next_sender = s2;
    s2->p_next_sender = s3;
    for (kproc_t *s : {s1, s2, s3})
        s->p_rts_flags = SENDING;
    s2->p_senders = t1;  // t1 is blocked in a sendrec to s2
    t1->p_rts_flags = SENDING | RECEIVING;
    t1->p_getfrom_e = s2->p_endpoint;
    t1->kseq = 5;
    t1->p_ipc_addr = loopback_addr(40012);

    replies_t out;
    free_slot(s2, out);

    ASSERT_EQ(1, out.count) << "only the process blocked on the freed slot is answered";
    const vek_msg_t &m = out.item[0].msg;
    EXPECT_EQ(EBADSRCDST, m.code);
    EXPECT_EQ(5u, m.seq);
    EXPECT_EQ(s2->p_endpoint, m.srcdst);
    EXPECT_EQ(t1->p_ipc_addr.sin_port, out.item[0].to.sin_port);

    EXPECT_EQ(SLOT_FREE, s2->p_rts_flags);
    EXPECT_EQ(s1, dst->p_senders);
    EXPECT_EQ(s3, s1->p_next_sender);
    EXPECT_EQ(nullptr, s3->p_next_sender);
    EXPECT_EQ(SENDING, s1->p_rts_flags);
    EXPECT_EQ(0, t1->p_rts_flags);
    EXPECT_EQ(nullptr, s2->p_senders);
}

}  // namespace
