// Which kernel a program trusts, and what happens when its kernel ends. The
// kernel's ports are unprivileged: once the kernel has ended, any local user
// may bind them and answer in its place. A program binds only to a kernel
// whose socket belongs to root, to its own user or to VEK_KERNEL_UID; a
// call after its kernel ended is not sent; and a program on the call
// library alone (vekpm) sees its call in flight fail and ends.
#include <signal.h>

#include <string>
#include <vector>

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

// No kernel runs; another user's program takes both of the kernel's ports
// and lets them go again, over and over, answering every request that
// reaches it. A program trusts a kernel only when it sees its socket owned
// by a trusted user: a free port is no kernel. So no request of the
// programs started meanwhile reaches the squatter, and none binds there.
// Before, a program that found the port free sent its bind anyway, and the
// squatter, back on the port, answered it (4 of 117 programs taken).
TEST(KernelTrust, NoProgramBindsToAPortSquatterWhileNoKernelRuns) {
    if (!vektest::can_become_nobody()) GTEST_SKIP() << "needs root to run the squatter as another user";
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    Child squatter = vektest::start_peer({"squat"}, true);
    ASSERT_TRUE(squatter.wait_for_out("ready\n", 5000)) << squatter.err();
    constexpr int kOnCallLibrary = 1000, kUnderRuntime = 100, kAtOnce = 8;
    int taken = 0, started = 0;
    for (int first = 0; first < kOnCallLibrary + kUnderRuntime; first += kAtOnce) {
        std::vector<Child> batch;
        for (int i = first; i < first + kAtOnce && i < kOnCallLibrary + kUnderRuntime; ++i) {
            if (i < kOnCallLibrary)
                batch.push_back(vektest::start_peer({"bind", "MXrace"}, false));
            else
                batch.push_back(Child::spawn({vektest::bin_path("vekrun"), "-q", "/bin/true"}));
        }
        for (Child &c : batch) {
            ++started;
            auto status = c.wait(5000);  // a bound trust_peer waits for ever
            if (!status.has_value() || c.out().rfind("bound", 0) == 0) ++taken;
            if (status.has_value()) {
                EXPECT_EQ(vektest::exit_code(*status), c.out().empty() ? 0 : 1) << c.out() << c.err();
            }
            c.kill_and_wait();
        }
    }
    squatter.signal(SIGTERM);
    ASSERT_TRUE(squatter.wait(5000).has_value());
    EXPECT_EQ(started, kOnCallLibrary + kUnderRuntime);
    EXPECT_EQ(taken, 0);
    std::string said = squatter.out();
    size_t at = said.find("requests=");
    ASSERT_NE(at, std::string::npos) << said << squatter.err();
    EXPECT_EQ(vektest::field(said.substr(at), "requests"), 0) << "requests sent to the squatter";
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
