// The system task as a process sees it: times requests answered by sendrec
// to -2, other message types refused with a notice and no answer.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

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
