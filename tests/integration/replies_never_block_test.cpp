// pm answers with a non-blocking send: a caller that sends a request
// without waiting for its answer cannot hold pm up, and every later caller
// is still served (the system task's case is in systask_test.cpp).
#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

// A request by plain SEND to server: delivered, but its sender never
// receives the answer.
void send_without_waiting(RawProc &p, int server, int m_type)
{
    p.request(SEND, server, body(m_type));
    EXPECT_EQ(SEND_ACK, p.answer("SEND to the server").code);
}

// A request by SENDREC to server: its one answer.
vek_msg_t sendrec(RawProc &p, int server, int m_type)
{
    p.request(SENDREC, server, body(m_type));
    return p.answer("the server's answer", 3000);
}

TEST(RepliesNeverBlock, PmServesOthersAfterASendThatDoesNotWait)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Pm pm;
    ASSERT_TRUE(pm.start());
    RawProc rude, polite;
    ASSERT_TRUE(rude.bind("MXrude"));
    ASSERT_TRUE(polite.bind("MXpolite"));
    send_without_waiting(rude, PM_PROC_NR, MNX_GETPID);
    for (int i = 0; i < 2; i++) {
        vek_msg_t a = sendrec(polite, PM_PROC_NR, MNX_GETPID);
        ASSERT_EQ(RECEIVE_ACK, a.code) << "pm is wedged on the caller that did not wait";
        EXPECT_GT(a.mnxmsg.m_type, 0) << "a MINIX pid";
    }
    EXPECT_TRUE(rude.silent()) << "the answer to a caller that did not wait is dropped";
}

}  // namespace
