// A flood of BINDs on the control channel from another user does not cost
// an honest process its bind: the flood's BINDs name pid 1 from fresh
// sockets (so the kernel can reuse nothing it learnt of one source for the
// next), and every honest bind meanwhile (90 processes that bind and stay)
// is answered within the call library's own 2 s. The rate is one the kernel absorbs on a loaded shared
// machine once a refused BIND costs one socket lookup, and that it did not
// absorb while every such BIND read /proc; the figure at 40,000 a second is
// vekbench_bind's.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "trust_peer.h"
#include "vek_process.h"

using namespace vektest;

namespace {

constexpr int kHonestBinds = NR_PROCS - FIRST_USER_NR - 2;
constexpr const char *kFloodRate = "5000";
constexpr const char *kFloodMs = "30000";  // outlasts the honest binds by far

TEST(BindFlood, HonestBindsAllSucceedUnderAnotherUsersControlFlood)
{
    if (!can_become_nobody())
        GTEST_SKIP() << "acting as another Linux user needs root";
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    Child flooder = start_peer({"bindflood", kFloodRate, kFloodMs}, true);
    ASSERT_TRUE(flooder.wait_for_out("flooding", 5000)) << flooder.err();

    // Honest processes that bind and stay bound, as processes that run:
    // as many as there are user slots but two (a slot given back rests 60
    // ms before its next generation, so rebinding in a loop would measure
    // that floor, not the flood).
    std::vector<std::unique_ptr<RawProc>> honest;
    std::vector<double> ms;
    std::string first_failure;
    for (int i = 0; i < kHonestBinds; i++) {
        honest.push_back(std::make_unique<RawProc>());
        auto start = std::chrono::steady_clock::now();
        // Both halves, each answered within 2 s or failed.
        ::testing::AssertionResult ok = honest.back()->bind("MXhonest");
        if (ok)
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        else if (first_failure.empty())
            first_failure = ok.message();
    }
    int bound = static_cast<int>(ms.size());
    bool flood_outlasted = flooder.running() && flooder.out().find("sent=") == std::string::npos;
    EXPECT_EQ(kHonestBinds, bound) << "honest binds lost under the flood, the first: " << first_failure;
    EXPECT_TRUE(flood_outlasted) << "the flood ended before the honest binds did: " << flooder.out();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        RecordProperty("honest_bind_p50_us", static_cast<int>(ms[ms.size() / 2] * 1000));
        RecordProperty("honest_bind_max_us", static_cast<int>(ms.back() * 1000));
    }
    flooder.kill_and_wait();
    for (auto &p : honest)
        if (p->endpoint != 0) {
            EXPECT_TRUE(p->unbind());
        }
}

}  // namespace
