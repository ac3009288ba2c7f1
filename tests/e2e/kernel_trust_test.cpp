// Which kernel a program trusts, and what happens when its kernel ends. The
// kernel's ports are unprivileged: once the kernel has ended, any local user
// may bind them and answer in its place. A program binds only to a kernel
// whose socket belongs to root, to its own user or to VEK_KERNEL_UID; a
// call after its kernel ended is not sent; and a program on the call
// library alone (vekpm) sees its call in flight fail and ends.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "trust_peer.h"
#include "vek_process.h"

using vektest::Child;

namespace {

// The real kernel run as nobody: what another user could start once the
// trusted kernel has ended.
Child start_kernel_of_nobody() {
    Child k = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            vektest::bin_path("vekkernel")});
    EXPECT_TRUE(k.wait_for_out("VEKKERNEL IPC server initialized", 5000)) << k.err();
    EXPECT_TRUE(k.wait_for_err("p_name=clock", 3000));
    return k;
}

int number_after(const std::string &text, const std::string &key, size_t from = 0) {
    size_t at = text.find(key, from);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size()));
}

// A program bound to the trusted kernel; the kernel ends and another user's
// kernel takes the ports. The program's next getpid must not bind there
// (unless VEK_KERNEL_UID names that user): it answers its own MINIX pid,
// and says why on standard error.
TEST(KernelTrust, AProgramNeverBindsToAnotherUsersKernel) {
    if (!vektest::can_become_nobody()) GTEST_SKIP() << "needs root to start a kernel as another user";
    struct Case {
        const char *name;
        std::vector<std::string> env;
        bool binds_there;
    } cases[] = {
        {"no other user is trusted", {}, false},
        {"VEK_KERNEL_UID names it", {"VEK_KERNEL_UID=65534"}, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        vektest::Kernel kernel;
        ASSERT_TRUE(kernel.start());
        vektest::Pm pm;
        ASSERT_TRUE(pm.start());
        Child prog = Child::spawn({vektest::bin_path("vekrun"), "--notices=none",
                                   vektest::test_bin_path("rt_probe"), "pid-on-usr2"},
                                  k.env);
        ASSERT_TRUE(prog.wait_for_out("ready pid=", 5000)) << prog.err();
        int minix_pid = number_after(prog.out(), "ready pid=");
        EXPECT_NE(minix_pid, prog.pid()) << "not answered by the process manager";

        kernel.stop();
        pm.stop();
        Child other = start_kernel_of_nobody();
        prog.signal(SIGUSR2);
        ASSERT_TRUE(prog.wait_for_out("\npid=", 5000)) << prog.err();
        std::string bind = "oper=FF01 spid=" + std::to_string(prog.pid()) + " seq=";
        // The other kernel has no process manager: a program bound there
        // gets a refused getpid, and answers its last MINIX pid either way.
        EXPECT_EQ(number_after(prog.out(), "\npid="), minix_pid);
        EXPECT_EQ(other.err().find(bind) != std::string::npos, k.binds_there) << prog.err();
        if (!k.binds_there) {
            EXPECT_NE(prog.err().find("held by uid 65534"), std::string::npos) << prog.err();
        }
        prog.kill_and_wait();
        other.kill_and_wait();
    }
}

// vekpm, on the call library alone, waits in a receive; when the kernel
// ends the receive fails and vekpm ends with a line saying so. It used to
// wait for ever.
TEST(KernelEnds, VekpmEndsWithAClearLine) {
    vektest::Kernel kernel;
    ASSERT_TRUE(kernel.start());
    vektest::Pm pm;
    ASSERT_TRUE(pm.start());
    kernel.stop();
    auto status = pm.proc().wait(5000);
    ASSERT_TRUE(status.has_value()) << "vekpm still waits for its ended kernel";
    EXPECT_EQ(vektest::exit_code(*status), 1);
    EXPECT_NE(pm.proc().err().find("vekkernel has ended: vekpm ends"), std::string::npos) << pm.proc().err();
}

}  // namespace
