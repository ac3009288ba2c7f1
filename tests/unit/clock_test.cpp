// The clock task's arithmetic, driven tick by tick with a fake host clock and
// a recording notification hook: notification times, uptime, resynchronisation
// in both directions and the catch-up after a forward jump.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel.h"
#include "vekclock.h"

namespace {

constexpr int T0 = 1'700'000'000;  // host seconds when the clock starts

int fake_now = T0;
std::vector<int> notified_at;  // realtime at each notification

int fake_time() { return fake_now; }
void record_notify() { notified_at.push_back(get_uptime()); }

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_time_source = fake_time;
        clock_notify = record_notify;
        fake_now = T0;
        notified_at.clear();
        clock_reset();
    }

    // n ticks with the host clock keeping in step (one second per tick).
    static void ticks_in_step(int n)
    {
        for (int i = 0; i < n; ++i) {
            ++fake_now;
            clock_handler(SIGALRM);
        }
    }
};

TEST_F(ClockTest, NotifiesEveryTenTicks)
{
    ticks_in_step(9);
    EXPECT_TRUE(notified_at.empty());
    ticks_in_step(21);
    EXPECT_EQ(notified_at, (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(clock_state().next_timeout, 40);
}

TEST_F(ClockTest, UptimeCountsTicks)
{
    EXPECT_EQ(get_uptime(), 0);
    ticks_in_step(25);
    EXPECT_EQ(get_uptime(), 25);
}

// At the 60th tick the count takes the host's seconds when they differ, with
// one trace line; the notification due at that tick comes first.
TEST_F(ClockTest, ResynchronisesAtTheSixtiethTick)
{
    struct Case {
        int host_secs;        // host seconds since start at tick 60
        int realtime_after;
        const char *trace;    // expected trace line, or null for none
    };
    const Case cases[] = {
        {62, 62, "lnx_secs=62 realtime=60\n"},
        {57, 57, "lnx_secs=57 realtime=60\n"},
        {60, 60, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host_secs);
        SetUp();
        ticks_in_step(59);
        fake_now = T0 + c.host_secs;
        ::testing::internal::CaptureStderr();
        clock_handler(SIGALRM);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(get_uptime(), c.realtime_after);
        EXPECT_EQ(notified_at.back(), 60);  // notified before the count moved
        EXPECT_EQ(clock_state().sync_count, 60);
        std::string::size_type resync = err.find("do_synclinux");
        if (c.trace != nullptr) {
            ASSERT_NE(resync, std::string::npos) << err;
            EXPECT_NE(err.find(c.trace, resync), std::string::npos) << err;
        } else {
            EXPECT_EQ(resync, std::string::npos) << err;
        }
    }
}

// A forward jump past a due time brings one notification per tick until the
// due time is ahead of the count again; it does not skip the missed periods.
TEST_F(ClockTest, CatchesUpOneNotificationPerTickAfterForwardJump)
{
    clock_set_state({54, 60, T0, 1});
    fake_now = T0 + 75;
    clock_handler(SIGALRM);  // tick 55, resynchronised to 75
    EXPECT_EQ(get_uptime(), 75);
    EXPECT_TRUE(notified_at.empty());
    for (int tick = 76; tick <= 78; ++tick) {
        ++fake_now;
        clock_handler(SIGALRM);
    }
    EXPECT_EQ(notified_at, (std::vector<int>{76, 77}));
    EXPECT_EQ(clock_state().next_timeout, 80);
}

// After a backward jump the next notification waits for the count to reach
// the due time again.
TEST_F(ClockTest, BackwardJumpDelaysNextNotification)
{
    ticks_in_step(59);
    fake_now = T0 + 45;
    clock_handler(SIGALRM);  // tick 60: notifies at 60, then back to 45
    ASSERT_EQ(notified_at, (std::vector<int>{10, 20, 30, 40, 50, 60}));
    ticks_in_step(24);       // 46..69
    EXPECT_EQ(notified_at.size(), 6u);
    ticks_in_step(1);        // 70
    EXPECT_EQ(notified_at.back(), 70);
}

}  // namespace
