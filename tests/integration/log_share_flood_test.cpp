// One user's flood does not push another user's lines out of the kernel's
// log: while the honest user's lines compete, the flooder's trace lines
// beyond its share of a second are summarised per place ("... N more like
// this from user U"), and every line of the honest user's requests is
// written.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "raw_proc.h"
#include "trust_peer.h"
#include "vek_process.h"

using namespace vektest;

namespace {

constexpr int kFlood = 20000;
constexpr int kHonest = 50;

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

TEST(LogShareFlood, AnotherUsersFloodIsSummarisedAndTheHonestLinesStay)
{
    if (!can_become_nobody())
        GTEST_SKIP() << "acting as another Linux user needs root";
    Kernel kernel;
    ASSERT_TRUE(kernel.start());
    RawProc honest;
    ASSERT_TRUE(honest.bind("MXhonest"));
    Child flooder = start_peer({"flood", std::to_string(kFlood), std::to_string(honest.endpoint)}, true);
    ASSERT_TRUE(flooder.wait_for_out("bound ", 5000)) << flooder.out() << flooder.err();
    kill(flooder.pid(), SIGUSR1);
    uint32_t first = honest.pseq;
    for (int i = 0; i < kHonest; i++) {
        honest.request(SEND, honest.endpoint);  // refused at once: a send to oneself
        EXPECT_EQ(EBADSRCDST, honest.answer("honest request").code);
    }
    ASSERT_TRUE(flooder.wait_for_out("answers=", 60000)) << flooder.err();
    // The summary of a second is written once the second is over, at the
    // kernel's next request.
    std::string summary = "more like this from user " + std::to_string(kNobody);
    bool summarised = false;
    for (int i = 0; i < 100 && !summarised; i++) {
        ipc_barrier();
        summarised = kernel.proc().wait_for_err(summary, 100);
    }
    std::string log = kernel.proc().err();
    EXPECT_TRUE(summarised) << "the flood was not summarised";
    EXPECT_LT(count_of(log, "Request: code=7 "), static_cast<size_t>(kFlood))
        << "every line of the flood was written";
    for (uint32_t seq = first; seq < first + kHonest; seq++) {
        std::string line = "Request: code=1 spid=" + std::to_string(honest.spid) + " seq=" + std::to_string(seq) + "\n";
        EXPECT_NE(std::string::npos, log.find(line)) << "the honest line of seq " << seq << " is missing";
    }
}

}  // namespace
