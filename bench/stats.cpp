// Latency summaries and paired differences.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "bench.h"

namespace vekbench {

// Turns nanosecond samples into microsecond figures; an empty input gives all zeros.
Summary summarize(std::vector<int64_t> ns) {
    Summary s{0, 0, 0, 0, int(ns.size())};
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    // The rank is cut down, not interpolated: with 100 samples, 0.99 * 99 = 98.01 picks index 98.
    auto at = [&](double q) { return double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.min = double(ns.front()) / 1000.0;
    s.mean = double(std::accumulate(ns.begin(), ns.end(), int64_t(0))) / double(ns.size()) / 1000.0;
    return s;
}

PairedDiff median_with_interval(std::vector<double> d) {
    PairedDiff r;
    r.n = int(d.size());
    if (d.empty()) return r;
    std::sort(d.begin(), d.end());
    size_t n = d.size();
    r.median = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
    // Ranks n/2 ∓ 1.96·√n/2 (1-based) bound the median with 95 % confidence;
    // with few pairs that reaches the extremes.
    double low_rank = std::ceil(double(n) / 2 - 1.96 * std::sqrt(double(n)) / 2);
    // For n = 20, low_rank is 5.62 rounded up to 6, so lo is index 5 and hi index 14. Ranks below
    // 1 are caught first, since subtracting 1 from an unsigned 0 would wrap.
    size_t lo = low_rank < 1 ? 0 : size_t(low_rank) - 1;
    r.lo = d[lo];
    r.hi = d[n - 1 - lo];
    return r;
}

PairedDiff paired_difference(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> d;
    // A negative time marks a failed run and drops its whole pair; a negative difference is a
    // valid result.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] >= 0 && b[i] >= 0) d.push_back(b[i] - a[i]);
    return median_with_interval(d);
}

PairedDiff paired_ratio(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    // A zero base is dropped too, as it would divide by zero.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] > 0 && b[i] >= 0) r.push_back(b[i] / a[i]);
    return median_with_interval(r);
}

// Negative values count as failed and are left out, so signed differences don't belong here. An
// even count takes the upper middle value, not the average.
double median_of(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace vekbench
