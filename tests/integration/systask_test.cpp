// The system task as a process sees it: times requests answered by sendrec
// to -2, other message types refused with a notice and no answer.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>

#include "vek/kcall.h"
#include "vek_process.h"

using vektest::Kernel;

namespace {

class SysTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kernel.start());
        started = std::chrono::steady_clock::now();
        proc.p_pid = getpid();
        strcpy(proc.p_name, "tclient");
        ASSERT_EQ(ipc_open(&proc), 0);
        ASSERT_EQ(mnx_bind(&proc), 0);
    }
    void TearDown() override { ipc_close(&proc); }

    // Whole seconds since the kernel was started.
    int elapsed() const
    {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - started).count());
    }

    // A times request by sendrec to the system task; the reply replaces *m.
    int times(message *m)
    {
        *m = message{};
        m->m_type = TIMES_CALL;
        m->m_u.m_m4.m4l3 = 77;  // not the system task's to change
        return mnx_sendrec(SYSTEM, m, &proc);
    }

    Kernel kernel;
    vek_proc_t proc{};
    std::chrono::steady_clock::time_point started;
};

}  // namespace

TEST_F(SysTask, TimesRequestAnsweredWithTimesAndUptime)
{
    message m;
    ASSERT_EQ(times(&m), 0);
    EXPECT_EQ(m.m_type, TIMES_CALL);
    EXPECT_EQ(m.m_source, SYSTEM);
    EXPECT_EQ(m.m_u.m_m4.m4l1, 1234);
    EXPECT_EQ(m.m_u.m_m4.m4l2, 5678);
    EXPECT_EQ(m.m_u.m_m4.m4l3, 77);
    EXPECT_GE(m.m_u.m_m4.m4l5, 0);
    EXPECT_LE(m.m_u.m_m4.m4l5, elapsed() + 1);

    // The uptime is the clock's running count, not a constant.
    sleep(3);
    message later;
    ASSERT_EQ(times(&later), 0);
    EXPECT_GE(later.m_u.m_m4.m4l5, m.m_u.m_m4.m4l5 + 2);
    EXPECT_LE(later.m_u.m_m4.m4l5, elapsed() + 1);
}

// A type the system task does not serve is refused with a notice and gets no
// answer: had it been answered, that answer would have reached the next
// sendrec in place of the times reply.
TEST_F(SysTask, UnknownRequestGetsNoticeAndNoAnswer)
{
    message bad{};
    bad.m_type = 7;
    ASSERT_EQ(mnx_send(SYSTEM, &bad, &proc), 0);
    EXPECT_TRUE(kernel.proc().wait_for_out("veksystem:systask_thread:", 2000));
    EXPECT_TRUE(kernel.proc().wait_for_out("Bad request: rqst=7\n", 2000)) << kernel.proc().out();

    message m;
    ASSERT_EQ(times(&m), 0);
    EXPECT_EQ(m.m_type, TIMES_CALL);
    EXPECT_EQ(m.m_u.m_m4.m4l1, 1234);
}

// A times request made by send, whose maker never receives, gets no answer
// and does not hold the system task: the next requester is served.
TEST_F(SysTask, RequesterNotWaitingDoesNotHoldTheTask)
{
    vek_proc_t rude{};
    rude.p_pid = getpid();
    strcpy(rude.p_name, "rude");
    ASSERT_EQ(ipc_open(&rude), 0);
    ASSERT_EQ(mnx_bind(&rude), 0);
    message req{};
    req.m_type = TIMES_CALL;
    ASSERT_EQ(mnx_send(SYSTEM, &req, &rude), 0);
    EXPECT_TRUE(kernel.proc().wait_for_err("dropped", 2000));

    message m;
    ASSERT_EQ(times(&m), 0);
    EXPECT_EQ(m.m_u.m_m4.m4l1, 1234);
    ipc_close(&rude);
}

namespace {

// What a kernel started with at most `limit` descriptors came to: it ended
// (its wait status), or it serves (nullopt) and the test may look at it.
std::optional<int> start_with_descriptors(vektest::Child *k, int limit)
{
    *k = vektest::Child::spawn(
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec " + vektest::bin_path("vekkernel")});
    for (int waited = 0; waited < 10000; waited += 50) {
        if (std::optional<int> status = k->wait(50)) return status;
        if (k->out().find("VEKKERNEL IPC server initialized") != std::string::npos) return std::nullopt;
    }
    ADD_FAILURE() << "with " << limit << " descriptors the kernel neither ended nor served:\n"
                  << k->err().substr(0, 3000);
    return std::nullopt;
}

// True once a row of the kernel's table dump names the bound process name
// (the dump shows bound slots only, the name last).
bool dump_shows_bound(const vektest::Child &k, const std::string &name)
{
    for (int waited = 0; waited < 5000; waited += 50) {
        std::string out = k.out();
        for (size_t at = out.find("main:sigusr1:"); at != std::string::npos;
             at = out.find("main:sigusr1:", at + 1)) {
            size_t end = out.find('\n', at);
            if (end != std::string::npos && end > name.size() &&
                out.compare(end - name.size() - 1, name.size() + 1, " " + name) == 0)
                return true;
        }
        usleep(50 * 1000);
    }
    return false;
}

}  // namespace

// The kernel's tasks open their sockets after the kernel's own: with few
// descriptors, the kernel may open its channels and then find that the
// system task or the clock cannot open theirs (or bind). It must not serve
// then, without liveness passes or times answers: start-up ends it with the
// failing step's code. For every limit, from too few for its own channels
// up to the first that is enough, the kernel either ends with a non-zero
// status or serves with both tasks bound.
TEST(StartUp, TheKernelNeverServesWithoutItsTasks)
{
    int ended = 0, served = 0;
    for (int limit = 4; limit <= 64 && served == 0; limit++) {
        std::string why;
        ASSERT_TRUE(vektest::ports_free(&why)) << why;
        vektest::Child k;
        std::optional<int> status = start_with_descriptors(&k, limit);
        if (status) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
                << "with " << limit << " descriptors the kernel ended with status " << *status;
            ended++;
            continue;
        }
        served++;
        // The table dump shows who is bound, whatever the kernel could
        // still open for a client of its own.
        k.signal(SIGUSR1);
        EXPECT_TRUE(dump_shows_bound(k, "system")) << "system task bound, limit " << limit;
        EXPECT_TRUE(dump_shows_bound(k, "clock")) << "clock bound, limit " << limit;
        k.kill_and_wait();
    }
    EXPECT_GT(ended, 0) << "no limit was low enough to test";
    EXPECT_GT(served, 0) << "no limit was high enough to serve";
}
