// The client loop every round-trip role shares: announce readiness, wait
// for the start, warm up, then time single round trips (latency) or count
// them until told to stop (throughput).
#pragma once

#include <unistd.h>

#include "bench.h"

namespace vekbench {

// rt() makes one round trip and says whether its answer was right.
// samples > 0: warm up, then time that many round trips into the board.
// samples == 0: count round trips until the board's stop flag.
template <class RoundTrip>
int client_loop(Board *b, int pair, int samples, RoundTrip rt) {
    b->ready.fetch_add(1);
    while (!b->go.load()) usleep(100);
    if (samples > 0) {
        for (int i = 0; i < kWarmup; ++i)
            if (!rt()) return 2;
        int n = samples < kMaxSamples ? samples : kMaxSamples;
        for (int i = 0; i < n; ++i) {
            int64_t t0 = now_ns();
            if (!rt()) return 2;
            b->sample_ns[i] = now_ns() - t0;
        }
        b->nsamples = n;
        b->count[pair].fetch_add(uint64_t(n));
        return 0;
    }
    while (!b->stop.load(std::memory_order_relaxed)) {
        if (!rt()) return 2;
        b->count[pair].fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace vekbench
