// The date vekweb gives a kernel that started: the "started" mark must not
// stand before the mark of the kernel that ended just before it.
#include "webkernel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double wall_now()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A process's start time is known to the host's clock tick (10 ms here),
// not to the second.
TEST(ProcessStartTime, AChildJustStartedIsDatedBetweenTheClocksAroundItsFork)
{
    double before = wall_now();
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    double after = wall_now();
    auto started = vekweb::process_start_time(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started.has_value());
    const double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    EXPECT_GE(*started, before - 2 * tick);
    EXPECT_LE(*started, after + 2 * tick);
}

TEST(ProcessStartTime, NoProcessNoDate)
{
    EXPECT_FALSE(vekweb::process_start_time(0x3FFFFFFF).has_value());
}

}  // namespace
