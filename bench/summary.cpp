// The bench's closing table.
#include "summary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vekbench {

// Appends at most one sample per call; a failed getloadavg adds nothing, so the count in load_text
// covers successful readings only.
void LoadReadings::read() {
    double l = -1;
    if (getloadavg(&l, 1) == 1) one_minute.push_back(l);
}

namespace {

// The format must take exactly one double. Output past 47 characters is cut, and an infinite value
// prints as "inf".
std::string text(double v, const char *format) {
    char buf[48];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

// "[low, high]" of a figure whose run gives a range; nothing otherwise.
std::string noise(const Figure &f, const char *format) {
    // Compares the unrounded bounds: 1.001 and 1.004 under "%.2f" still print as "[1.00, 1.00]".
    if (!f.measured || f.low == f.high) return "";
    return "[" + text(f.low, format) + ", " + text(f.high, format) + "]";
}

std::string load_text(const LoadReadings &load) {
    const std::vector<double> &v = load.one_minute;
    // Must come before the dereferences below: on an empty vector minmax_element returns end
    // iterators.
    if (v.empty()) return "load average not read";
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return "load average (1 min) during the run " + text(*lo, "%.2f") + " to " + text(*hi, "%.2f") + ", " +
           std::to_string(v.size()) + " readings";
}

}  // namespace

void print_summary(const std::vector<SummaryRow> &rows, const LoadReadings &load) {
    printf("\nsummary: each target against this run (%s)\n", load_text(load).c_str());
    printf("  %-48s %8s %-18s %-9s %-12s %s\n", "figure", "value", "noise", "target", "verdict", "whose");
    for (const SummaryRow &r : rows) {
        const Figure &f = r.figure;
        // With "%.2f", a limit of 1.15 reads "<= 1.15" when at_most is set, and 1.0 reads ">=
        // 1.00" when not.
        std::string limit = std::string(r.target.at_most ? "<= " : ">= ") + text(r.target.limit, r.format);
        // Widths match the heading's; they pad but never cut, so a longer name shifts its row.
        printf("  %-48s %8s %-18s %-9s %-12s %s\n", r.what.c_str(),
               f.measured ? text(f.value, r.format).c_str() : "n/a", noise(f, r.format).c_str(), limit.c_str(),
               verdict_text(judge(f, r.target)), r.claim ? "claim" : "context");
    }
    printf("claim: a target vek is held to now (docs/performance.md \"Against the targets\", the flood's in\n"
           "docs/reliability.md); context: a target of earlier work, printed for comparison. The noise is\n"
           "the run's own range (the pinned rounds' lowest and highest, the start-up's 95 %% interval): a\n"
           "target inside it is \"within noise\".\n");
}

}  // namespace vekbench
