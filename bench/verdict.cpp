// Verdicts of the benchmark's figures against their targets.
#include "verdict.h"

#include <algorithm>

namespace vekbench {

Figure single(double value) {
    Figure f;
    f.measured = value >= 0;
    f.value = f.low = f.high = value;
    return f;
}

Figure per_round(const std::vector<double> &rounds) {
    Figure f;
    f.value = median_of(rounds);
    f.measured = f.value >= 0;
    if (!f.measured) return f;
    f.low = f.high = f.value;
    for (double x : rounds)
        if (x >= 0) f.low = std::min(f.low, x), f.high = std::max(f.high, x);
    return f;
}

Figure added(const PairedDiff &d) {
    Figure f;
    f.measured = d.n > 0;
    f.value = d.median;
    f.low = d.lo;
    f.high = d.hi;
    f.added_cost = true;
    return f;
}

Figure paired(const PairedDiff &d) {
    Figure f = added(d);
    f.added_cost = false;
    return f;
}

Verdict judge(const Figure &f, const Target &t) {
    if (!f.measured) return Verdict::kNotMeasured;
    if (f.added_cost && f.high < 0) return Verdict::kWithinNoise;
    // The bad side of the target, for the whole range and for none of it.
    bool all_good = t.at_most ? f.high <= t.limit : f.low >= t.limit;
    bool all_bad = t.at_most ? f.low > t.limit : f.high < t.limit;
    if (all_good) return Verdict::kMet;
    if (all_bad) return Verdict::kMissed;
    return Verdict::kWithinNoise;
}

const char *verdict_text(Verdict v) {
    switch (v) {
    case Verdict::kMet: return "met";
    case Verdict::kMissed: return "MISSED";
    case Verdict::kWithinNoise: return "within noise";
    case Verdict::kNotMeasured: break;
    }
    return "n/a";
}

}  // namespace vekbench
