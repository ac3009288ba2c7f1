// A process cannot write the kernel's log lines for it: the name of its BIND
// and the bytes of its COPYOUT block reach the log with their control bytes
// escaped, so a newline cannot start a forged line and a terminal escape
// cannot reach the operator's screen.
#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "vek_process.h"

using namespace vektest;

namespace {

TEST(LogForging, NamesAndBlocksAreLoggedEscaped)
{
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    RawProc p;
    ASSERT_TRUE(p.bind("MX\n\x1b[2J"));
    kernel.proc().signal(SIGUSR1);
    vek_msg_t req = must_recv(p.ctrl, "COPYOUT of the dump");
    ASSERT_EQ(COPYOUT, req.code);
    const char block[] = "ok\nERROR main:do_hello:1: forged\x1b[2J\n";
    p.ctrl.send(VEK_CTRL_PORT, copyout_ack(p, req, sizeof block));
    p.ctrl.send_to(VEK_CTRL_PORT, block, sizeof block);
    ASSERT_TRUE(kernel.proc().wait_for_err("forged\\x1b[2J\\n", 3000)) << kernel.proc().err();
    std::string err = kernel.proc().err(), out = kernel.proc().out();
    EXPECT_NE(std::string::npos, err.find("p_name=MX\\n\\x1b[2J "));
    EXPECT_NE(std::string::npos, err.find("data:ok\\nERROR main:do_hello:1: forged"));
    EXPECT_EQ(std::string::npos, err.find("\nERROR main:do_hello:1: forged"));
    EXPECT_EQ(std::string::npos, err.find('\x1b')) << "a raw escape reached standard error";
    EXPECT_EQ(std::string::npos, out.find('\x1b')) << "a raw escape reached standard output";
}

}  // namespace
