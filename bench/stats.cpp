// Latency summaries.
#include <algorithm>
#include <numeric>

#include "bench.h"

namespace vekbench {

Summary summarize(std::vector<int64_t> ns) {
    Summary s{0, 0, 0, 0, int(ns.size())};
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return double(ns[size_t(q * double(ns.size() - 1))]) / 1000.0; };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.min = double(ns.front()) / 1000.0;
    s.mean = double(std::accumulate(ns.begin(), ns.end(), int64_t(0))) / double(ns.size()) / 1000.0;
    return s;
}

}  // namespace vekbench
