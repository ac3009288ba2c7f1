// The kernel's CPU as its table fills: per round trip with 2 bound
// processes, with 10 senders queued on one receiver and with 90 bound; per
// liveness pass over a full table; per bind + unbind.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "pinned.h"

namespace vekbench {

namespace {

constexpr int kQueued = 10;       // senders on one receiver
constexpr int kIdleFull = 88;     // idle processes beside the measured pair: 90 bound
constexpr int kUserSlots = 92;    // the table's user slots
constexpr int kPassSecs = 5;      // liveness passes measured (one a second)
constexpr int kBindsPerRound = 300;

// Idle programs under the runtime: bound, their container threads
// answering the kernel's probes.
std::vector<pid_t> start_idle(const Setup &s, int n) {
    std::vector<pid_t> pids;
    std::string vekrun = s.bindir + "/vekrun";
    if (access(vekrun.c_str(), X_OK) != 0) return pids;
    for (int i = 0; i < n; ++i) pids.push_back(spawn_program(s, {vekrun, "/bin/sleep", "1000"}));
    usleep(useconds_t(500000 + 10000 * n));  // each binds before its main
    return pids;
}

// Ends them as a user would (TERM: the runtime unbinds), then waits until
// the kernel has freed their slots.
void stop_idle(std::vector<pid_t> *pids) {
    for (pid_t pid : *pids) kill(pid, SIGTERM);
    for (pid_t pid : *pids) reap(pid, 5000);
    pids->clear();
    usleep(500000);
}

// Kernel CPU per liveness pass: idle kernel, table as it stands.
double liveness_ms(pid_t kernel) {
    long long c0 = cpu_ns(kernel);
    sleep(kPassSecs);
    long long c1 = cpu_ns(kernel);
    return c0 < 0 || c1 < c0 ? -1 : double(c1 - c0) / 1e6 / kPassSecs;
}

// Kernel CPU per ordinary bind + unbind, over one process's n of them.
double bind_ms(const Setup &s, pid_t kernel, int n) {
    board_reset(board);
    long long c0 = cpu_ns(kernel);
    pid_t pid = fork_role(s, role_binder, board, n, 0);
    if (reap(pid, 60000) != 0) return -1;
    long long c1 = cpu_ns(kernel);
    return c0 < 0 || c1 < c0 ? -1 : double(c1 - c0) / 1e6 / n;
}

}  // namespace

TableCost table_cost(const Setup &s, pid_t kernel, int rounds, double secs) {
    TableCost t;
    for (int round = 0; round < rounds; ++round) {
        t.alone.push_back(throughput_run(s, kKernel, 1, 1, secs, kernel));
        t.queued.push_back(throughput_run(s, kKernel, 1, kQueued, secs, kernel));
        t.bind_ms.push_back(bind_ms(s, kernel, kBindsPerRound));
        std::vector<pid_t> idle = start_idle(s, kIdleFull);
        if (idle.empty()) continue;
        t.bound_full = kIdleFull + 2;
        t.full.push_back(throughput_run(s, kKernel, 1, 1, secs, kernel));
        if (round == 0) {
            std::vector<pid_t> more = start_idle(s, kUserSlots - kIdleFull);
            idle.insert(idle.end(), more.begin(), more.end());
            t.bound_liveness = int(idle.size());
            t.liveness_ms = liveness_ms(kernel);
        }
        stop_idle(&idle);
    }
    return t;
}

}  // namespace vekbench
