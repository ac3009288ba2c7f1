// The benchmark's start-up figure: what vekrun adds is the median of paired
// differences, reported as measured (a negative one too, never clamped to
// 0), with a 95 % interval; its verdict is "met" only when the whole
// interval is within the target, and "noise" when the interval cannot tell.
#include <gtest/gtest.h>

#include <vector>

#include "bench.h"

using vekbench::added_cost_verdict;
using vekbench::paired_difference;
using vekbench::PairedDiff;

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
    EXPECT_STREQ(added_cost_verdict(paired_difference({}, {}), 1), "n/a");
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
        {"interval across the target", spread(-1, 3, 51), 1.0, false, "noise"},
        {"no difference above the noise", spread(-6, 6, 51), 0.0, true, "noise"},
        // The run: vekrun measured faster than /bin/true alone.
        {"faster than without vekrun", spread(-2.4, -2.2, 51), -2.3, false, "noise"},
        {"small and within the noise", spread(-0.5, 0.7, 51), 0.1, true, "met"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PairedDiff d = diff_of(c.diffs);
        EXPECT_NEAR(d.median, c.median, 1e-9);
        EXPECT_EQ(d.within_noise(), c.within_noise);
        EXPECT_STREQ(added_cost_verdict(d, 1.0), c.verdict);
    }
}

}  // namespace
