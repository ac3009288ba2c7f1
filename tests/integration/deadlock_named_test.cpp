// Deadlocks named by vekps against the real kernel: processes bound through
// the call library, two in sendrec to each other and three in a ring, are
// named in one line each and vekps exits 3; reading the table sends nobody
// anything, and only the kernel's user and root may read it.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek/kcall.h"
#include "vek_process.h"

using namespace vektest;

namespace {

constexpr int kDeadlock = 3;

struct PsRun {
    int status = -1;
    std::string out, err;
};

// vekps, run as it is or under prefix (another user); its exit code and output.
PsRun vekps(const std::vector<std::string> &prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.push_back(bin_path("vekps"));
    Child ps = Child::spawn(argv);
    std::optional<int> st = ps.wait(10000);
    return {st ? exit_code(*st) : -1, ps.out(), ps.err()};
}

// "name(p_nr)" of a bound process.
std::string label(const vek_proc_t &p)
{
    return std::string(p.p_name, strnlen(p.p_name, VEK_NAME_LEN)) + "(" + std::to_string(p.p_nr) + ")";
}

class DeadlockNamed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel.start());
        // The calls of a cycle end when the kernel does, as under the runtime.
        kernel_watch = static_cast<int>(syscall(SYS_pidfd_open, kernel.proc().pid(), 0));
        ASSERT_GE(kernel_watch, 0);
        ipc_watch_kernel(kernel_watch);
    }

    void TearDown() override
    {
        kernel.stop();
        for (std::future<int> &c : calls)
            if (c.valid())
                c.wait();
        ipc_watch_kernel(-1);
        if (kernel_watch >= 0)
            close(kernel_watch);
    }

    // Binds one process per name through the call library.
    std::vector<vek_proc_t> bind_all(const std::vector<const char *> &names)
    {
        std::vector<vek_proc_t> procs(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            EXPECT_EQ(0, ipc_open(&procs[i]));
            procs[i].p_pid = getpid();
            std::memcpy(procs[i].p_name, names[i], std::strlen(names[i]));
            EXPECT_EQ(0, mnx_bind(&procs[i]));
        }
        return procs;
    }

    // Each process sendrecs to the next, the last to the first, each on a
    // thread of its own; the calls end when the kernel does.
    void ring(std::vector<vek_proc_t> &procs)
    {
        for (size_t i = 0; i < procs.size(); i++) {
            vek_proc_t *self = &procs[i];
            int next = procs[(i + 1) % procs.size()].p_endpoint;
            calls.push_back(std::async(std::launch::async, [self, next] {
                message m{};
                return mnx_sendrec(next, &m, self);
            }));
        }
    }

    // How many deadlocks a run of vekps named.
    static int deadlocks_named(const PsRun &r)
    {
        int n = 0;
        for (size_t at = r.out.find("deadlock: "); at != std::string::npos; at = r.out.find("deadlock: ", at + 1))
            n++;
        return n;
    }

    // Runs vekps until it exits 3 naming n deadlocks (at most 10 s: the
    // calls of the cycles leave on threads of their own, so one cycle may
    // close before the other); the last run.
    PsRun until_deadlocks(int n)
    {
        PsRun r;
        for (int i = 0; i < 100; i++) {
            r = vekps();
            if (r.status == kDeadlock && deadlocks_named(r) >= n)
                break;
            usleep(100 * 1000);
        }
        return r;
    }

    Kernel kernel;
    int kernel_watch = -1;
    std::vector<std::future<int>> calls;
};

TEST_F(DeadlockNamed, TwoAndThreeProcessCyclesAreNamedAndExit3)
{
    PsRun calm = vekps();
    EXPECT_EQ(0, calm.status) << calm.err;
    EXPECT_NE(std::string::npos, calm.out.find("receiving from ANY")) << calm.out;

    std::vector<vek_proc_t> pair = bind_all({"a", "b"});
    std::vector<vek_proc_t> three = bind_all({"c", "d", "e"});
    RawProc watcher;  // bound, and told nothing by anybody reading the table
    ASSERT_TRUE(watcher.bind("MXwatch"));
    ring(pair);
    ring(three);

    PsRun r = until_deadlocks(2);
    ASSERT_EQ(kDeadlock, r.status) << r.out << r.err;
    std::string two = "deadlock: " + label(pair[0]) + " → " + label(pair[1]) + " → " +
                      label(pair[0]) + ", each in sendrec to the next\n";
    std::string ring3 = "deadlock: " + label(three[0]) + " → " + label(three[1]) + " → " +
                        label(three[2]) + " → " + label(three[0]) + ", each in sendrec to the next\n";
    EXPECT_NE(std::string::npos, r.out.find(two)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(ring3)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("in sendrec to " + label(pair[1]) + " — 1st in its queue"))
        << r.out;
    EXPECT_TRUE(watcher.silent(300)) << "reading the table sent a process a datagram";

    for (std::future<int> &c : calls)
        EXPECT_EQ(std::future_status::timeout, c.wait_for(std::chrono::milliseconds(0)))
            << "a call of the cycle came back";
    kernel.stop();
    for (std::future<int> &c : calls)
        EXPECT_NE(0, c.get()) << "the kernel's end ends the calls in flight";
    for (vek_proc_t &p : pair)
        ipc_close(&p);
    for (vek_proc_t &p : three)
        ipc_close(&p);
}

TEST_F(DeadlockNamed, OnlyTheKernelsUserAndRootMayRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run vekps as another user";
    PsRun other = vekps({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(1, other.status);
    EXPECT_NE(std::string::npos, other.err.find("refused: only uid 0")) << other.err;
    EXPECT_EQ("", other.out);
}

TEST(DeadlockNamedWithoutKernel, SaysNoKernelRunsHere)
{
    std::string why;
    if (!ports_free(&why))
        GTEST_SKIP() << "a kernel runs here: " << why;
    PsRun r = vekps();
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("no kernel runs here")) << r.err;
}

}  // namespace
