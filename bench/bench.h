// The benchmark harness's shared pieces: the memory the roles and the
// orchestrator share across fork(), child processes, the kernel, and the
// numbers read from /proc.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vekbench {

constexpr int kMaxPairs = 16;  // client/server pairs, or clients of one server
constexpr int kMaxSamples = 200000;
constexpr int kQuitType = 0x7171;  // m_type that ends a server's loop
constexpr int kWarmup = 2000;      // round trips before the timed ones
constexpr int kFwdPort = 9001;     // the forwarder baseline's socket
constexpr int kEchoPort = 9002;    // the direct UDP baseline's echo socket

// Where the pieces of the system live and where their output goes.
struct Setup {
    std::string bindir;  // build/bin: vekkernel, vekpm, vekrun
    std::string log;     // every child's stdout and stderr; /dev/null when empty
};

// Shared by the orchestrator and every role it forks (MAP_SHARED).
struct Board {
    std::atomic<int> ready;             // roles that finished their set-up
    std::atomic<int> go;                // 1: start the round trips
    std::atomic<int> stop;              // 1: clients finish their loop
    std::atomic<int> failed;            // a role hit an error
    int one_receiver;                   // 1: every client sends to pair 0's server
    int endpoint[kMaxPairs];            // each pair's server endpoint
    std::atomic<uint64_t> count[kMaxPairs];  // round trips done per client
    int nsamples;                       // latency samples written by client 0
    int64_t sample_ns[kMaxSamples];
};

// Maps a fresh, zeroed Board shared with every later fork().
Board *board_create();
void board_reset(Board *b);

// Forks a child whose stdout and stderr go to the setup's log; the child
// runs fn and exits with its result. The child's pid.
pid_t fork_role(const Setup &s, int (*fn)(Board *, int, int), Board *b, int arg1, int arg2);
// Starts PROGRAM ARGS with stdout/stderr to the log; its pid or -1.
pid_t spawn_program(const Setup &s, const std::vector<std::string> &argv);
// The kernel (bindir/vekkernel, under VEKBENCH_KERNEL_WRAP when set) with
// no cap on binds a second; returns once its ports are taken.
pid_t start_kernel(const Setup &s);
// Waits up to timeout_ms for pid to end; its exit code, or -1 (then killed).
// With usage, also the child's resource use (wait4's).
int reap(pid_t pid, int timeout_ms, struct rusage *usage = nullptr);
// Stops pid (SIGKILL) and reaps it.
void stop_pid(pid_t pid);

// True once something holds 127.0.0.222:port (the kernel's sockets).
bool port_taken(int port);
// Utime + stime of pid in seconds.
double cpu_seconds(pid_t pid);
// CPU time of all of pid's threads so far, in nanoseconds, from
// /proc/PID/task/*/schedstat (which resolves it, unlike clock ticks); -1
// when unreadable.
long long cpu_ns(pid_t pid);
// VmHWM of pid in KiB, or -1.
long peak_rss_kib(pid_t pid);
// Monotonic clock in nanoseconds.
int64_t now_ns();

// The roles. Each returns 0 or a failure code; a1/a2 are role arguments.
int role_kcall_server(Board *b, int pair, int unused);
int role_kcall_client(Board *b, int pair, int samples);
int role_binder(Board *b, int n, int unused);
int role_raw_server(Board *b, int pair, int unused);
int role_raw_client(Board *b, int pair, int samples);
int role_fwd(Board *b, int unused1, int unused2);
int role_plain_fwd(Board *b, int unused1, int unused2);
int role_fwd_server(Board *b, int pair, int unused);
int role_fwd_client(Board *b, int pair, int samples);
int role_echo(Board *b, int unused1, int unused2);
int role_echo_client(Board *b, int unused, int samples);

// What honest traffic went through under a hostile flood (flood.cpp).
struct Flood {
    bool measured = false;      // vekstorm ran and printed its figures
    long rate_asked = 0;        // hostile datagrams a second asked for
    int secs = 0;               // how long the flood lasted, asked
    double rate_sent = -1;      // hostile datagrams a second actually sent
    long round_trips = -1, good = -1;  // honest sendrec round trips, correct ones
    long client_runs = -1, bad_runs = -1;  // honest clients, those that lost one
    bool nothing_lost = false;  // every honest round trip correct, table exact
    long storm_uid = -1;        // the user the storm's sockets belonged to
    double honest_p50_ms = -1, honest_p99_ms = -1, honest_max_ms = -1;  // during the storm
};
// Runs vekstorm's unpaced flood at rate for secs seconds (it starts its own
// kernel: the ports must be free); as another user (nobody) when the bench
// runs as root, else as the bench's own user.
Flood measure_flood(const Setup &s, long rate, int secs);

// An honest user's GETPID calls to pm while many users flood the IPC
// channel (vekipcflood, flood.cpp).
struct IpcFlood {
    const char *kind = "";      // "requests" or "notify"
    int users = 0;              // flooding users (processes), one slot each
    long rate_asked = 0;        // all flooders together, a second
    bool measured = false;      // vekipcflood ran and printed its figures
    bool as_root = false;       // each flooder a user of its own (else all the bench's)
    double rate_sent = -1;
    long host_drops = -1;       // datagrams the kernel's socket could not take
    long calls = -1, lost = -1; // honest calls, those never answered
    bool after_ok = false;      // a call after the flood was answered: pm not left blocked
    double p50_ms = -1, p99_ms = -1, max_ms = -1;
    std::string loadavg;        // at the start of the flood
};
// Runs vekipcflood (it starts its own kernel and pm: the ports must be free).
IpcFlood measure_ipc_flood(const Setup &s, const char *kind, int users, long rate, int secs);

// Summary of a latency sample set, in microseconds.
struct Summary {
    double median, p99, mean, min;
    int n;
};
Summary summarize(std::vector<int64_t> ns);

// The cost one program adds over another, from paired runs: the median of
// the pairs' differences (b − a, never clamped) and a 95 % interval for it
// from the order statistics of the differences (no assumption on their
// distribution). A pair with a failed run (negative) is left out.
struct PairedDiff {
    double median = 0, lo = 0, hi = 0;
    int n = 0;
    // The interval holds 0: no difference shows above the noise.
    bool within_noise() const { return n > 0 && lo <= 0 && hi >= 0; }
};
PairedDiff paired_difference(const std::vector<double> &a, const std::vector<double> &b);
// The same for the pairs' ratios (b / a): how many times a's time b takes.
PairedDiff paired_ratio(const std::vector<double> &a, const std::vector<double> &b);
// The median of figures and its 95 % interval, as paired_difference gives
// them for differences.
PairedDiff median_with_interval(std::vector<double> v);

// The median of figures (the upper one of an even count); negative ones
// (failed) are left out; -1 when none is left.
double median_of(std::vector<double> v);

}  // namespace vekbench
