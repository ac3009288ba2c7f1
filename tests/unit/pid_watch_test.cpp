// The pidfd watch reports a watched process's end at once, with the slot and
// token it was watched under, and nothing for a slot no longer watched.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "vekpidwatch.h"

namespace {

// Forks paused children, watches them through pidfds, kills them and checks which slot and token
// are reported. The fixture hands record to pidwatch_start; record appends to the shared list
// under the mutex and wakes wait_reports, which returns a copy to the test. Each pidfd is opened
// before its child is reaped, since a reaped pid no longer yields one.
struct Report {
    int slot;
    int token;
    std::chrono::steady_clock::time_point at;
};

std::mutex reports_mutex;
std::condition_variable reports_cv;
std::vector<Report> reports;

void record(int slot, int token)
{
    std::lock_guard<std::mutex> lock(reports_mutex);
    reports.push_back({slot, token, std::chrono::steady_clock::now()});
    reports_cv.notify_all();
}

// Waits until n reports have come (at most 5 s); the reports so far.
std::vector<Report> wait_reports(size_t n)
{
    std::unique_lock<std::mutex> lock(reports_mutex);
    // The predicate also counts reports that came before the wait began; after a timeout the list
    // may be shorter than n, so callers check its size.
    reports_cv.wait_for(lock, std::chrono::seconds(5), [n] { return reports.size() >= n; });
    return reports;
}

pid_t sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        // Keeps the child from ever returning into the test runner's code; the parent has to kill
        // and reap it.
        _exit(0);
    }
    return pid;
}

class PidWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pidwatch_start(record));
        std::lock_guard<std::mutex> lock(reports_mutex);
        // Reports left by an earlier test would otherwise satisfy the next wait_reports at once.
        reports.clear();
    }
};

TEST_F(PidWatch, ReportsTheEndOfAWatchedProcess)
{
    pid_t pid = sleeper();
    int fd = pidfd_for(pid);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(pidfd_running(fd));
    pidwatch_add(12, fd, 35551);
    auto killed = std::chrono::steady_clock::now();
    kill(pid, SIGKILL);
    auto got = wait_reports(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(12, got[0].slot);
    EXPECT_EQ(35551, got[0].token);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(got[0].at - killed).count();
    RecordProperty("kill_to_report_us", static_cast<int>(us));
    // Reaped only after the report was checked, so the report must come while the child is still a
    // zombie.
    waitpid(pid, nullptr, 0);
}

TEST_F(PidWatch, ASlotNoLongerWatchedIsNotReported)
{
    pid_t first = sleeper(), second = sleeper();
    int fd1 = pidfd_for(first), fd2 = pidfd_for(second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    pidwatch_add(20, fd1, 1);
    pidwatch_add(21, fd2, 2);
    pidwatch_remove(20);
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    // The second death is reported; by then the first would have been too.
    kill(second, SIGKILL);
    auto got = wait_reports(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(21, got[0].slot);
    EXPECT_EQ(2, got[0].token);
    waitpid(second, nullptr, 0);
}

TEST_F(PidWatch, ANewWatchOfASlotReplacesTheOld)
{
    pid_t old_owner = sleeper(), new_owner = sleeper();
    pidwatch_add(30, pidfd_for(old_owner), 100);
    pidwatch_add(30, pidfd_for(new_owner), 200);
    kill(old_owner, SIGKILL);
    waitpid(old_owner, nullptr, 0);
    kill(new_owner, SIGKILL);
    auto got = wait_reports(1);
    ASSERT_EQ(1u, got.size());
    // Both watches use slot 30, so only the token tells which process was reported.
    EXPECT_EQ(200, got[0].token) << "the old binding's process was reported";
    waitpid(new_owner, nullptr, 0);
}

TEST_F(PidWatch, AProcessAlreadyGoneCannotBeWatched)
{
    pid_t pid = sleeper();
    kill(pid, SIGKILL);
    // Until it is reaped, a killed child keeps its pid; the wait makes the pid really gone.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(-ESRCH, pidfd_for(pid));
}

}  // namespace
