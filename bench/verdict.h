// A figure against its target: "met" when all its noise is on the good
// side, "MISSED" when all of it is on the bad side, "within noise" when it
// straddles the target. The noise is the range the run itself gives: the
// 95 % interval of a paired difference, the lowest and highest of the
// pinned rounds; a figure measured once has none (low == high == value).
#pragma once

#include <vector>

#include "bench.h"

namespace vekbench {

// What a figure is held to.
struct Target {
    double limit;
    bool at_most;  // false: at least
};

struct Figure {
    bool measured = false;
    double value = -1, low = -1, high = -1;
    // An added cost (time a step adds): one wholly below 0 tells nothing
    // (no program gets faster for an added step), so it is noise.
    bool added_cost = false;
};

// A figure measured once; negative values are "not measured".
Figure single(double value);
// The median of per-round figures, the rounds' lowest and highest as its
// noise; negative rounds (failed) are left out.
Figure per_round(const std::vector<double> &rounds);
// What one program adds over another, from paired runs (an added cost).
Figure added(const PairedDiff &d);
// A ratio from paired runs (b / a), its 95 % interval as its noise.
Figure paired(const PairedDiff &d);

enum class Verdict { kMet, kMissed, kWithinNoise, kNotMeasured };
Verdict judge(const Figure &f, const Target &t);
// "met", "MISSED", "within noise", "n/a".
const char *verdict_text(Verdict v);

}  // namespace vekbench
