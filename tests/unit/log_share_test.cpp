// Each user's share of the kernel's trace lines: a user alone is never
// summarised; while others compete (within the last ten minutes), a user's
// lines beyond its share of a second are counted per place and handed out
// as one summary once the second is over.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logshare.h"

namespace {

const char kMod[] = "main";
const char kFunc[] = "do_bind";

struct Summary {
    long uid;
    unsigned line;
    int count;
};

std::vector<Summary> summaries(log_share_t &s, long now, bool every = false)
{
    std::vector<Summary> out;
    s.summaries(now, every, [&](long uid, const char *, const char *, unsigned line, int count) {
        out.push_back({uid, line, count});
    });
    return out;
}

// Lines of uid admitted out of n at one place and second.
int admitted(log_share_t &s, long uid, int n, long now, unsigned line = 10)
{
    int written = 0;
    for (int i = 0; i < n; i++)
        written += s.admit(uid, kMod, kFunc, line, now) ? 1 : 0;
    return written;
}

TEST(LogShare, AUserAloneIsNeverSummarised)
{
    log_share_t s;
    EXPECT_EQ(100000, admitted(s, 1000, 100000, 5));
    EXPECT_TRUE(summaries(s, 6, true).empty());
}

// Every bind's first line is of a source not known yet: a user alone beside
// them (as in the bench) is still alone, while a flood of such sources is
// summarised against that user all the same.
TEST(LogShare, TheSourcesNotKnownYetDoNotMakeAUserCompete)
{
    log_share_t s;
    EXPECT_EQ(1, admitted(s, LOG_UNKNOWN_USER, 1, 5));
    EXPECT_EQ(100000, admitted(s, 1000, 100000, 5)) << "a user beside unknown sources is summarised";
    EXPECT_EQ(LOG_LINES_PER_SECOND / 2 - 1, admitted(s, LOG_UNKNOWN_USER, 50000, 5)) << "one was written before";
    std::vector<Summary> sum = summaries(s, 6);
    ASSERT_EQ(1u, sum.size());
    EXPECT_EQ(LOG_UNKNOWN_USER, sum[0].uid);
}

TEST(LogShare, AFloodingUserKeepsToItsShareWhileAnotherCompetes)
{
    log_share_t s;
    EXPECT_EQ(1, admitted(s, 1000, 1, 100));  // alice, one line
    // Eve floods in the same second: half the lines of a second are hers.
    EXPECT_EQ(LOG_LINES_PER_SECOND / 2, admitted(s, 65534, 50000, 100));
    EXPECT_EQ(3, admitted(s, 1000, 3, 100)) << "alice's lines are all written";
    EXPECT_TRUE(summaries(s, 100).empty()) << "the second is not over";
    std::vector<Summary> sum = summaries(s, 101);
    ASSERT_EQ(1u, sum.size());
    EXPECT_EQ(65534, sum[0].uid);
    EXPECT_EQ(50000 - LOG_LINES_PER_SECOND / 2, sum[0].count);
    EXPECT_TRUE(summaries(s, 102, true).empty()) << "a summary is handed out once";
}

TEST(LogShare, AQuietUserStillCompetesForTenMinutes)
{
    log_share_t s;
    admitted(s, 1000, 1, 0);
    // Nine minutes later alice's lines of the last ten minutes still count.
    EXPECT_EQ(LOG_LINES_PER_SECOND / 2, admitted(s, 65534, 5000, 540));
    // Past ten minutes eve is alone again.
    EXPECT_EQ(5000, admitted(s, 65534, 5000, LOG_COMPETE_SECONDS + 1));
}

TEST(LogShare, SummariesArePerUserAndPlace)
{
    log_share_t s;
    admitted(s, 1, 1, 7);
    admitted(s, 2, 1, 7);
    admitted(s, 3, 1, 7);  // three users: a third of the lines each
    int share = LOG_LINES_PER_SECOND / 3;
    EXPECT_EQ(share - 1, admitted(s, 2, share + 5, 7, 20));  // one line of it written before
    EXPECT_EQ(0, admitted(s, 2, 7, 7, 30));
    EXPECT_EQ(share - 1, admitted(s, 3, share + 2, 7, 20));
    std::vector<Summary> sum = summaries(s, 8);
    ASSERT_EQ(3u, sum.size());
    int total = 0;
    for (const Summary &x : sum) {
        total += x.count;
        EXPECT_TRUE((x.uid == 2 && (x.line == 20 || x.line == 30)) || (x.uid == 3 && x.line == 20))
            << "user " << x.uid << " line " << x.line;
    }
    EXPECT_EQ(6 + 7 + 3, total);
}

}  // namespace
