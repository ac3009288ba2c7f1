// The benchmark's statistics and verdicts. The start-up figure: what
// vekrun adds is the median of paired differences, reported as measured (a
// negative one too, never clamped to 0), with a 95 % interval. A verdict is
// "met" only when all of a figure's noise (that interval, the pinned
// rounds' range) is on the good side of its target, "MISSED" when all of it
// is on the bad side, and "within noise" when the target lies inside it.
#include <gtest/gtest.h>

#include <vector>

#include "bench.h"
#include "verdict.h"

using vekbench::added;
using vekbench::Figure;
using vekbench::judge;
using vekbench::paired;
using vekbench::paired_difference;
using vekbench::paired_ratio;
using vekbench::PairedDiff;
using vekbench::per_round;
using vekbench::single;
using vekbench::Target;
using vekbench::verdict_text;

namespace {

// Pairs whose b − a runs through diffs; a is a fixed base time, longer
// than any difference is negative (a negative time is a failed run).
PairedDiff diff_of(const std::vector<double> &diffs) {
    std::vector<double> a, b;
    for (double d : diffs) {
        a.push_back(10.0);
        b.push_back(10.0 + d);
    }
    return paired_difference(a, b);
}

// n differences spread evenly over [from, to].
std::vector<double> spread(double from, double to, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + (to - from) * i / (n - 1));
    return v;
}

TEST(StartupFigure, IntervalIsTheOrderStatisticsAroundTheMedian) {
    // 1..50: ranks 19 and 32 bound the median at 95 %.
    PairedDiff d = diff_of(spread(1, 50, 50));
    EXPECT_EQ(d.n, 50);
    EXPECT_DOUBLE_EQ(d.median, 25.5);
    EXPECT_DOUBLE_EQ(d.lo, 19);
    EXPECT_DOUBLE_EQ(d.hi, 32);
}

TEST(StartupFigure, FewPairsReachTheExtremes) {
    PairedDiff d = diff_of({0.3, 0.1, 0.2});
    EXPECT_NEAR(d.median, 0.2, 1e-9);
    EXPECT_NEAR(d.lo, 0.1, 1e-9);
    EXPECT_NEAR(d.hi, 0.3, 1e-9);
}

TEST(StartupFigure, PairsWithAFailedRunAreLeftOut) {
    std::vector<double> a = {1.0, -1, 1.0, 1.0}, b = {1.5, 1.5, -1, 1.5, 9.0};
    PairedDiff d = paired_difference(a, b);
    EXPECT_EQ(d.n, 2);  // the fifth b has no a
    EXPECT_DOUBLE_EQ(d.median, 0.5);
    EXPECT_EQ(paired_difference({}, {}).n, 0);
    EXPECT_STREQ(verdict_text(judge(added(paired_difference({}, {})), {1, true})), "n/a");
}

TEST(StartupFigure, VerdictFollowsTheWholeInterval) {
    struct Case {
        const char *what;
        std::vector<double> diffs;
        double median;  // as measured: never clamped
        bool within_noise;
        const char *verdict;  // against a target of 1 ms
    };
    const Case cases[] = {
        {"clearly under the target", spread(0.4, 0.6, 50), 0.5, false, "met"},
        {"clearly over the target", spread(2.9, 3.1, 50), 3.0, false, "MISSED"},
        {"interval across the target", spread(-1, 3, 51), 1.0, false, "within noise"},
        {"no difference above the noise", spread(-6, 6, 51), 0.0, true, "within noise"},
        // vekrun measured faster than /bin/true alone: no added step does that.
        {"faster than without vekrun", spread(-2.4, -2.2, 51), -2.3, false, "within noise"},
        {"small and within the noise", spread(-0.5, 0.7, 51), 0.1, true, "met"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PairedDiff d = diff_of(c.diffs);
        EXPECT_NEAR(d.median, c.median, 1e-9);
        EXPECT_EQ(d.within_noise(), c.within_noise);
        EXPECT_STREQ(verdict_text(judge(added(d), {1.0, true})), c.verdict);
    }
}

// The process-heavy work: how many times the native run's time a run under
// vekrun takes, pair by pair (not the ratio of the medians), failed runs left
// out; below 1 is a figure like any other, not noise as an added cost is.
TEST(PairedRatio, PairByPairWithFailedRunsLeftOut) {
    PairedDiff r = paired_ratio({100, 200, -1, 50, 0}, {250, 400, 300, 150, 10});
    EXPECT_EQ(r.n, 3);  // the failed native run and the zero one give no ratio
    EXPECT_DOUBLE_EQ(r.median, 2.5);
    EXPECT_DOUBLE_EQ(r.lo, 2.0);
    EXPECT_DOUBLE_EQ(r.hi, 3.0);
    EXPECT_STREQ(verdict_text(judge(paired(r), {1.9, true})), "MISSED");
    EXPECT_STREQ(verdict_text(judge(paired(r), {2.6, true})), "within noise");
    EXPECT_STREQ(verdict_text(judge(paired(paired_ratio({2, 2}, {1, 1.2})), {1.3, true})), "met");
}

TEST(SummaryVerdict, TheWholeNoiseDecides) {
    const Target at_most{1.15, true}, at_least{1.0, false};
    struct Case {
        const char *what;
        Figure figure;
        Target target;
        const char *verdict;
    };
    const Case cases[] = {
        {"one value under an upper target", single(1.10), at_most, "met"},
        {"one value on an upper target", single(1.15), at_most, "met"},
        {"one value over an upper target", single(1.16), at_most, "MISSED"},
        {"one value over a lower target", single(1.02), at_least, "met"},
        {"one value under a lower target", single(0.90), at_least, "MISSED"},
        {"zero is a figure, not a missing one", single(0), Target{0, true}, "met"},
        {"not measured", single(-1), at_most, "n/a"},
        {"every round under", per_round({1.01, 1.03, 1.07}), at_most, "met"},
        {"every round over", per_round({1.20, 1.31, 1.25}), at_most, "MISSED"},
        {"the rounds on both sides", per_round({1.03, 1.12, 1.20}), at_most, "within noise"},
        {"rounds on both sides of a lower target", per_round({0.95, 1.05}), at_least, "within noise"},
        {"failed rounds left out", per_round({-1, 1.03, -1, 1.05}), at_most, "met"},
        {"every round failed", per_round({-1, -1}), at_most, "n/a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(verdict_text(judge(c.figure, c.target)), c.verdict);
    }
    // The value of rounds is their median (the upper one of an even count),
    // their lowest and highest its noise.
    Figure f = per_round({1.20, -1, 1.03, 1.12, 1.07});
    EXPECT_DOUBLE_EQ(f.value, 1.12);
    EXPECT_DOUBLE_EQ(f.low, 1.03);
    EXPECT_DOUBLE_EQ(f.high, 1.20);
}

}  // namespace
