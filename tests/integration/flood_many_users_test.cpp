// Many Linux users flooding the IPC channel at once do not cost an honest
// user a single answer, nor leave pm blocked: every bound slot has a queue
// of its own, the users take turns, and the kernel's own user's requests
// (pm's receives) are never dropped. A notification flood at pm does not
// keep pm's callers waiting either: a pending notification and a queued
// caller take turns.
//
// The flood fixture is vekipcflood (tools/storm): its own kernel and pm,
// flooders bound under users of their own, an honest process of one more
// user calling GETPID throughout, and once more after the flood. Acting as
// other users needs root: skipped otherwise. The figures (rates, p99) are
// the bench's; this test holds what must never happen: a lost answer. Its
// rates stay below what the host drops on a busy machine (the loopback
// backlog is every namespace's): a run in which the host dropped anything
// is skipped, saying so.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "trust_peer.h"
#include "vek_process.h"

using namespace vektest;

namespace {

struct FloodCase {
    const char *name;
    const char *kind;
    int users;
    long rate;  // all flooders together, a second
};

class FloodManyUsers : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodManyUsers, AnHonestCallerGetsEveryAnswerAndPmIsNeverLeftBlocked)
{
    if (!can_become_nobody())
        GTEST_SKIP() << "acting as other Linux users needs root";
    const FloodCase &c = GetParam();
    constexpr int kSecs = 3;
    Child flood = Child::spawn({bin_path("vekipcflood"), "--bin", bin_path(""), "--kind", c.kind,
                                "--users", std::to_string(c.users), "--rate", std::to_string(c.rate),
                                "--secs", std::to_string(kSecs)});
    std::optional<int> status = flood.wait((kSecs + 40) * 1000);
    ASSERT_TRUE(status.has_value()) << "the fixture did not end";
    std::string out = flood.out();
    size_t at = out.find("IPCFLOOD ");
    ASSERT_NE(std::string::npos, at) << out << flood.err();
    std::string line = out.substr(at, out.find('\n', at) - at);
    RecordProperty("figures", line);
    // A datagram the host itself dropped (the machine cannot take the rate)
    // is lost whatever the kernel does: the protocol does not resend.
    if (field(line, "host_drops") != 0)
        GTEST_SKIP() << "the host dropped datagrams; nothing to tell of the kernel: " << line;
    EXPECT_GT(field(line, "calls"), 0) << line;
    EXPECT_EQ(0, field(line, "lost")) << line;
    EXPECT_NE(std::string::npos, line.find(" after=ok")) << "pm left blocked after the flood: " << line;
    EXPECT_EQ(0, exit_code(*status)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodManyUsers,
    ::testing::Values(FloodCase{"SeventeenUsersOfRequests", "requests", 17, 60000},
                      FloodCase{"FourNotifiers", "notify", 4, 40000},
                      FloodCase{"SixteenNotifiers", "notify", 16, 64000}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
