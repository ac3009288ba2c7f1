// Endpoint arithmetic, generations and slot choice, driven in process on the
// kernel's own table (kproc): do_bind returns the answer it owes, so no
// socket is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kernel.h"
#include "vek/veklog.h"
#include "kernel_addr.h"
#include "vek_process.h"

namespace {

// The floor between two generations of a slot's clock, as a test sets it.
long long test_now_ms;

class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        release_all_slots();
        // Unless a test holds the clock, each look at it finds the floor
        // between generations passed, as for binds far apart.
        saved_clock_ = generation_clock_ms;
        generation_clock_ms = [] { return test_now_ms += GENERATION_FLOOR_MS; };
    }
    void TearDown() override { generation_clock_ms = saved_clock_; }
    long long (*saved_clock_)() = nullptr;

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

// The hoard-and-recycle attack: one user holds every user slot but the one
// another user's process has just left, and binds and unbinds in that slot
// as fast as the kernel lets her, to come back to the other process's
// endpoint and receive its late answers. Every slot's generations are at
// least GENERATION_FLOOR_MS apart, so within an hour (of an injected clock)
// she never reaches it, though she recycles the slot as often as the floor
// allows; and meanwhile the slot choice passes over the resting slot.
TEST_F(TableTest, ARecycledSlotDoesNotRepeatAnEndpointWithinAnHour)
{
    test_now_ms = 0;
    generation_clock_ms = [] { return test_now_ms; };
    int alice = bind_named("MXalice").p_endpoint;
    ASSERT_EQ(8, check_endpoint(alice));
    for (int p = 9; p < NR_PROCS; p++)
        ASSERT_EQ(BIND_ACK, bind_named("MXeve").code) << "eve hoards slot " << p;
    replies_t out;
    release_slot(proc_addr(8), out);  // alice's process ends

    // Her lines would be millions: they go nowhere meanwhile.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    vek_log_set_fds(null, null);
    long generations = 0;
    bool repeated = false;
    // Eve tries every 20 ms, three times as often as the floor lets her.
    for (test_now_ms = 0; test_now_ms < 3600LL * 1000 && !repeated; test_now_ms += 20) {
        vek_msg_t got = bind_named("MXeve");
        if (got.code != BIND_ACK)
            continue;
        generations++;
        repeated = got.p_endpoint == alice;
        release_slot(proc_addr(8), out);
    }
    vek_log_set_fds(STDOUT_FILENO, STDERR_FILENO);
    close(null);
    EXPECT_FALSE(repeated) << "eve reached alice's endpoint after " << generations
                           << " generations, at " << test_now_ms << " ms";
    EXPECT_GE(generations, 3600L * 1000 / GENERATION_FLOOR_MS - 1)
        << "the slot was recycled less often than the floor allows";
    EXPECT_LT(generations, static_cast<long>(MAX_GEN));
}

// A slot whose generation began less than the floor ago is passed over for
// the lowest other free slot; with no other, the BIND is refused -2.
TEST_F(TableTest, TheSlotChoicePassesOverASlotWithinItsFloor)
{
    test_now_ms = 1000;
    generation_clock_ms = [] { return test_now_ms; };
    EXPECT_EQ(8, bind_named("a").p_nr);
    replies_t out;
    release_slot(proc_addr(8), out);
    EXPECT_EQ(9, bind_named("b").p_nr) << "slot 8 began its generation 0 ms ago";
    for (int p = 10; p < NR_PROCS; p++)
        proc_addr(p)->p_rts_flags = 0;
    test_now_ms += GENERATION_FLOOR_MS - 1;
    EXPECT_EQ(ETABLEFULL, bind_named("c").code) << "the only free slot rests";
    test_now_ms += 1;
    EXPECT_EQ(8, bind_named("d").p_nr) << "its floor has passed";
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
        release_all_slots();
        vek_msg_t a = bind_named(c.name);
        EXPECT_EQ(BIND_ACK, a.code) << c.name;
        EXPECT_EQ(c.p_nr, a.p_nr) << c.name;
        // A system slot's endpoint is its number; a user slot's the first generation.
        EXPECT_EQ(c.p_nr < FIRST_USER_NR ? c.p_nr : GEN_SIZE + c.p_nr, a.p_endpoint) << c.name;
    }
    // The lowest free user slot is taken first.
    release_all_slots();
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
