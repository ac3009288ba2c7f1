// The pinned comparison: every process on one CPU, the kinds alternating in
// rounds, and getpid under the runtime beside the sendrec round trip; and
// the cost of a table that fills (pinned as well).
#pragma once

#include <vector>

#include "runs.h"

namespace vekbench {

struct Pinned {
    int rounds = 0;
    std::vector<int64_t> samples[kKinds];
    std::vector<int64_t> getpid;      // the runtime's getpid, ns per call
    // Per round: the kernel's median with hand-written clients (raw) and
    // with libkcall's, each over the faster forwarder's.
    std::vector<double> raw_ratio, ratio;
    // Per round, bare clients: the kernel's mean over the faster
    // forwarder's mean, and its CPU per round trip over the forwarder's
    // that used less (the process in the middle of each).
    std::vector<double> raw_mean_ratio, raw_cpu_ratio;
    std::vector<double> getpid_ratio; // per round: getpid median / kernel median
    long long hub_cpu_ns[kKinds] = {}, trips[kKinds] = {};  // CPU of the kernel or forwarder
    double bytes_per_trip[kKinds] = {};  // output bytes of all processes (to a file; -1: not measured)
    std::string output;               // where the output went
};

// `rounds` rounds of per_round timed round trips of each kind, and of
// getpid when with_getpid (vekpm running; vekrun and vekbench_getpid
// there). The caller has pinned this process, the kernel and vekpm.
Pinned pinned_rounds(const Setup &s, pid_t kernel, int rounds, int per_round, bool with_getpid);

// The same comparison with every process's output to a file of its own
// kernel (started and stopped here; the ports must be free).
Pinned pinned_to_file(const Setup &s, const std::string &file, int rounds, int per_round);

struct TableCost {
    std::vector<Rate> alone, queued, full;  // per round: 2 bound, 10 senders on 1, 90 bound
    int bound_full = 0;             // processes bound during the `full` runs
    double liveness_ms = -1;        // kernel CPU per liveness pass with a full table
    int bound_liveness = 0;
    std::vector<double> bind_ms;    // per round: kernel CPU per bind + unbind
};

// Kernel CPU per round trip as the table fills, per liveness pass, and per
// bind + unbind; pinned, rounds alternating.
TableCost table_cost(const Setup &s, pid_t kernel, int rounds, double secs);

// The figure the kernel is held against: the faster (lower) of the table
// and the plainest forwarder's, so that a slow baseline cannot flatter the
// kernel; -1 unless both were measured.
double faster_forwarder(double table, double plain);

}  // namespace vekbench
