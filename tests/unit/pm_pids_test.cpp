// The process manager's MINIX pids: counted up from above every Linux pid,
// and after INT_MAX counted again from there, passing over the pids still
// held by bound processes.
#include <climits>
#include <set>

#include <gtest/gtest.h>

#include "minixpids.h"

namespace {

TEST(MinixPids, CountUpFromAboveEveryLinuxPid)
{
    int next = kFirstMinixPid;
    auto none = [](int) { return false; };
    EXPECT_EQ(4194305, take_minix_pid(&next, none));
    EXPECT_EQ(4194306, take_minix_pid(&next, none));
}

TEST(MinixPids, PastIntMaxTheCountWrapsAndPassesOverPidsInUse)
{
    std::set<int> in_use = {INT_MAX - 1, kFirstMinixPid, kFirstMinixPid + 2};
    auto held = [&](int pid) { return in_use.count(pid) > 0; };
    int next = INT_MAX - 2;
    int taken[4];
    for (int &pid : taken) {
        pid = take_minix_pid(&next, held);
        in_use.insert(pid);
    }
    EXPECT_EQ(INT_MAX - 2, taken[0]);
    EXPECT_EQ(INT_MAX, taken[1]) << "INT_MAX - 1 is in use";
    EXPECT_EQ(kFirstMinixPid + 1, taken[2]) << "wrapped, past the first pid, which is in use";
    EXPECT_EQ(kFirstMinixPid + 3, taken[3]);
    for (int pid : taken)
        EXPECT_GE(pid, kFirstMinixPid) << "never a Linux pid, never negative";
}

}  // namespace
