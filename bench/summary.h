// The bench's closing table: one line per target with the figure, its
// noise, the target, the verdict, and whether the target is one of the
// project's claims or printed for context.
#pragma once

#include <string>
#include <vector>

#include "verdict.h"

namespace vekbench {

struct SummaryRow {
    std::string what;
    Figure figure;
    Target target;
    bool claim;                 // false: context (a target of earlier work)
    const char *format = "%.2f";
};

// The 1-minute load average, read now (at each phase of the run).
struct LoadReadings {
    std::vector<double> one_minute;
    void read();
};

void print_summary(const std::vector<SummaryRow> &rows, const LoadReadings &load);

}  // namespace vekbench
