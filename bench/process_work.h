// Process-heavy work under the runtime against the same work natively:
// a shell loop that starts /bin/true 200 times (fork, exec and exit), and
// make -j2 of 81 small C files. Both as paired whole-process runs.
#pragma once

#include <string>
#include <vector>

#include "bench.h"

namespace vekbench {

// One kind of work, run natively (plain) and under vekrun -q, pair by pair.
struct PairedWork {
    std::string what;
    std::vector<double> plain_ms, under_ms;
    PairedDiff ratio() const { return paired_ratio(plain_ms, under_ms); }
    PairedDiff added_ms() const { return paired_difference(plain_ms, under_ms); }
};

struct ProcessWork {
    PairedWork loop;  // bash loop.sh: /bin/true 200 times
    PairedWork make;  // make -j2 of 81 small C files (needs make and cc)
};

// Runs `pairs` pairs of each (alternating which goes first, one warm-up
// pair left out); a kind whose programs are missing stays empty.
ProcessWork measure_process_work(const Setup &s, int pairs);

void print_process_work(const ProcessWork &w, int pairs);

}  // namespace vekbench
