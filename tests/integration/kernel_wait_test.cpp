// Waiting for the kernel: mnx_wait_kernel answers whether a kernel the bind
// would trust holds both ports (waiting up to the time given), and vekpm,
// which uses it, binds when started before the kernel serves. The guide's
// `vekkernel 2>kernel.err & vekpm 2>pm.err &` used to end vekpm at once with
// "cannot bind as "pm" (rcode -1)".
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trust_peer.h"
#include "vek/kcall.h"
#include "vek_process.h"

using vektest::Child;

namespace {

// A UDP socket of this test's user bound to one of the kernel's ports.
class PortHolder {
public:
    explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = inet_addr(VEK_HOST);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~PortHolder() { close(fd_); }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// What holds the ports while mnx_wait_kernel looks, and what it answers.
TEST(KernelWait, AnswersForWhatHoldsThePorts) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    struct Case {
        const char *name;
        std::vector<int> held;  // ports this user's sockets hold
        int timeout_ms;
        int expected;
    } cases[] = {
        {"nobody, one look", {}, 0, VEK_ETIMEDOUT},
        {"nobody, for a while", {}, 200, VEK_ETIMEDOUT},
        {"the control port alone", {VEK_CTRL_PORT}, 100, VEK_ETIMEDOUT},
        {"the IPC port alone", {VEK_IPC_PORT}, 100, VEK_ETIMEDOUT},
        {"both, by this user", {VEK_CTRL_PORT, VEK_IPC_PORT}, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::unique_ptr<PortHolder>> holders;
        for (int port : k.held) {
            holders.push_back(std::make_unique<PortHolder>(port));
            ASSERT_TRUE(holders.back()->bound());
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(mnx_wait_kernel(k.timeout_ms), k.expected);
        if (k.expected == VEK_ETIMEDOUT) {  // it waited the time given before giving up
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(k.timeout_ms));
        }
    }
}

// A kernel that comes while the caller waits is found, and the wait ends
// with it: the caller can bind at once.
TEST(KernelWait, EndsWhenTheKernelComes) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    auto waited = std::async(std::launch::async, [] { return mnx_wait_kernel(20000); });
    vektest::Kernel kernel;
    ASSERT_TRUE(kernel.start());
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "still waiting";
    EXPECT_EQ(waited.get(), 0);
    vek_proc_t me;
    ASSERT_EQ(mnx_open("waiter", &me), 0);
    EXPECT_EQ(mnx_close(&me), 0);
}

// Another user's kernel is not waited for as if it were ours: -EPERM, unless
// VEK_KERNEL_UID names that user (the bind's own rule).
TEST(KernelWait, AnotherUsersKernelIsNotTrusted) {
    if (!vektest::can_become_nobody()) GTEST_SKIP() << "needs root to start a kernel as another user";
    Child other = Child::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                vektest::bin_path("vekkernel")});
    ASSERT_TRUE(other.wait_for_out("VEKKERNEL IPC server initialized", 5000)) << other.err();
    EXPECT_EQ(mnx_wait_kernel(100), -EPERM);
    setenv("VEK_KERNEL_UID", "65534", 1);
    EXPECT_EQ(mnx_wait_kernel(0), 0);
    unsetenv("VEK_KERNEL_UID");
    other.kill_and_wait();
}

// The process manager's answer to a GETPID from a fresh process: a MINIX
// pid, or the failing result. The kernel may have just been started (this
// process waits for it as vekpm does) and pm may not be bound yet: its
// absence is refused at once (EBADSRCDST), so the call is repeated until it
// answers.
int getpid_from_pm(int timeout_ms) {
    if (int rc = mnx_wait_kernel(timeout_ms); rc != 0) return rc;
    vek_proc_t me;
    if (int rc = mnx_open("asker", &me); rc != 0) return rc;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int answer;
    for (;;) {
        message m;
        memset(&m, 0, sizeof m);
        m.m_type = 20;  // GETPID
        int rc = mnx_sendrec(PM_PROC_NR, &m, &me);
        answer = rc == 0 ? m.m_type : rc;
        if (rc != EBADSRCDST || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mnx_close(&me);
    return answer;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// vekpm started before the kernel, or with it as the guide starts them (both
// in the background at once), waits for it, saying so once at most, binds
// and answers a GETPID.
TEST(VekpmStartedFirst, WaitsForTheKernelAndThenAnswers) {
    struct Case {
        const char *name;
        bool pm_waits_first;  // vekpm seen waiting before the kernel starts
    } cases[] = {{"vekpm before vekkernel", true}, {"both at once, kernel first", false}};
    const std::string waiting = "vekpm: waiting up to ";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string why;
        ASSERT_TRUE(vektest::ports_free(&why)) << why;
        Child kernel, pm;
        if (k.pm_waits_first) {
            pm = Child::spawn({vektest::bin_path("vekpm")});
            ASSERT_TRUE(pm.wait_for_err(waiting, 5000)) << pm.err();
            kernel = Child::spawn({vektest::bin_path("vekkernel")});
        } else {
            kernel = Child::spawn({vektest::bin_path("vekkernel")});
            pm = Child::spawn({vektest::bin_path("vekpm")});
        }
        EXPECT_GT(getpid_from_pm(10000), 4194304) << pm.err().substr(0, 3000);
        EXPECT_TRUE(pm.running()) << pm.err().substr(0, 3000);
        EXPECT_LE(count(pm.err(), waiting), 1u);
        pm.kill_and_wait();
        kernel.kill_and_wait();
    }
}

// Without a kernel vekpm waits its few seconds, then says what is missing.
TEST(VekpmStartedFirst, WithoutAKernelSaysSoAndEnds) {
    std::string why;
    ASSERT_TRUE(vektest::ports_free(&why)) << why;
    Child pm = Child::spawn({vektest::bin_path("vekpm")});
    auto status = pm.wait(15000);
    ASSERT_TRUE(status.has_value()) << "vekpm still waits";
    EXPECT_EQ(vektest::exit_code(*status), 1);
    EXPECT_EQ(count(pm.err(), "vekpm: waiting up to "), 1u) << pm.err();
    EXPECT_NE(pm.err().find("vekpm: no vekkernel serves on"), std::string::npos) << pm.err();
}

}  // namespace
