// One run of the roles: the processes of one kind started, timed or
// counted, and ended. Shared by every phase of vekbench.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "bench.h"

namespace vekbench {

// What carries the round trips: a direct echo, the table forwarder, the
// plainest forwarder, the kernel with bare clients (plain send and
// receive of the kernel's datagrams, no lines, as the forwarders' clients
// do), or the kernel with libkcall's clients.
enum Kind { kUdp, kFwd, kPlainFwd, kRawKernel, kKernel, kKinds };

constexpr bool through_kernel(Kind k) { return k == kRawKernel || k == kKernel; }

extern Board *board;  // shared with every role (board_create)

// Times `samples` round trips of one pair of kind; appends them to out.
// With hub_cpu_ns and trips, also adds the CPU time of the process in the
// middle (the kernel, given here, or the forwarder) over the run to
// *hub_cpu_ns and its round trips (warm-up and quit included) to *trips.
bool latency_run(const Setup &s, Kind kind, int samples, std::vector<int64_t> *out,
                 pid_t kernel = -1, long long *hub_cpu_ns = nullptr, long long *trips = nullptr);

// Round trips a second with `clients` clients at once, each sending to its
// own server (servers == clients) or all to one (servers == 1), counted over
// secs after 0.3 s of warm-up; with kernel > 0, also the kernel's CPU time
// per round trip over the same window, in microseconds. -1 on failure.
struct Rate {
    double per_s = -1;
    double kernel_cpu_us = -1;
};
Rate throughput_run(const Setup &s, Kind kind, int servers, int clients, double secs,
                    pid_t kernel = -1);

// Restricts every thread of pid to cpus (threads made later inherit it).
void set_affinity(pid_t pid, const cpu_set_t &cpus);
// The first CPU this process was allowed at start (pinned), or every CPU
// it was allowed (taskset -c 13,14 ./vek bench: 13, or 13 and 14).
cpu_set_t cpus_for(bool pinned);
// The CPU of the pinned phases.
int pinned_cpu();

}  // namespace vekbench
