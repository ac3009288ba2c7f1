// Starting, timing and ending the roles of one run.
#include "runs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vekbench {

Board *board;

namespace {

// Waits until n roles are ready; false when one failed or 10 s passed.
bool wait_ready(int n) {
    for (int i = 0; i < 10000; ++i) {
        if (board->failed.load()) return false;
        if (board->ready.load() >= n) return true;
        usleep(1000);
    }
    return false;
}

uint64_t total_count() {
    uint64_t sum = 0;
    for (auto &c : board->count) sum += c.load();
    return sum;
}

// Starts the roles of one kind (clients last) and returns every pid, the
// long-lived forwarder or echo server first (-1 when none).
bool start_roles(const Setup &s, Kind kind, int servers, int clients, int samples,
                 std::vector<pid_t> *pids) {
    board_reset(board);
    board->one_receiver = servers == 1 && clients > 1;
    int ready = 0;
    if (kind == kUdp) {
        pids->push_back(fork_role(s, role_echo, board, 0, 0));
        if (!wait_ready(++ready)) return false;
        pids->push_back(fork_role(s, role_echo_client, board, 0, samples));
        return wait_ready(++ready);
    }
    if (kind == kFwd || kind == kPlainFwd) {
        pids->push_back(fork_role(s, kind == kFwd ? role_fwd : role_plain_fwd, board, 0, 0));
        if (!wait_ready(++ready)) return false;
    } else {
        pids->push_back(-1);
    }
    auto server = kind == kKernel ? role_kcall_server : kind == kRawKernel ? role_raw_server : role_fwd_server;
    auto client = kind == kKernel ? role_kcall_client : kind == kRawKernel ? role_raw_client : role_fwd_client;
    for (int p = 0; p < servers; ++p) pids->push_back(fork_role(s, server, board, p, 0));
    ready += servers;
    if (!wait_ready(ready)) return false;
    for (int p = 0; p < clients; ++p) pids->push_back(fork_role(s, client, board, p, samples));
    ready += clients;
    return wait_ready(ready);
}

// Ends a run: clients and servers end by themselves (the quit round trip);
// the forwarder is stopped by its pid, its CPU time read first into
// *fwd_cpu_ns when given. A run that never started has every role stopped
// by its pid. False when a role failed.
bool finish_roles(const std::vector<pid_t> &pids, int timeout_ms, bool started,
                  long long *fwd_cpu_ns = nullptr) {
    if (!started) {
        for (pid_t pid : pids) stop_pid(pid);
        return false;
    }
    bool ok = true;
    for (size_t i = pids.size(); i-- > 1;)
        if (reap(pids[i], timeout_ms) != 0) ok = false;
    if (pids[0] > 0) {
        if (fwd_cpu_ns) *fwd_cpu_ns = cpu_ns(pids[0]);
        if (kill(pids[0], 0) == 0 && waitpid(pids[0], nullptr, WNOHANG) == 0) stop_pid(pids[0]);
    }
    return ok && !board->failed.load();
}

}  // namespace

bool latency_run(const Setup &s, Kind kind, int samples, std::vector<int64_t> *out, pid_t kernel,
                 long long *hub_cpu_ns, long long *trips) {
    std::vector<pid_t> pids;
    bool ok = start_roles(s, kind, 1, 1, samples, &pids);
    pid_t hub = through_kernel(kind) ? kernel : pids.empty() ? -1 : pids[0];
    long long c0 = hub > 0 ? cpu_ns(hub) : -1, c1 = -1;
    if (ok) board->go = 1;
    bool fwd = kind == kFwd || kind == kPlainFwd;
    if (!finish_roles(pids, 120000, ok, fwd ? &c1 : nullptr)) return false;
    if (!fwd && hub > 0) c1 = cpu_ns(hub);
    if (hub_cpu_ns && trips && c0 >= 0 && c1 >= c0) {
        *hub_cpu_ns += c1 - c0;
        *trips += kWarmup + board->nsamples + 1;
    }
    out->insert(out->end(), board->sample_ns, board->sample_ns + board->nsamples);
    return true;
}

Rate throughput_run(const Setup &s, Kind kind, int servers, int clients, double secs, pid_t kernel) {
    std::vector<pid_t> pids;
    bool ok = start_roles(s, kind, servers, clients, 0, &pids);
    Rate r;
    if (ok) {
        board->go = 1;
        usleep(300000);  // warm-up
        uint64_t n0 = total_count();
        long long c0 = kernel > 0 ? cpu_ns(kernel) : -1;
        int64_t t0 = now_ns();
        usleep(useconds_t(secs * 1e6));
        uint64_t n1 = total_count();
        long long c1 = kernel > 0 ? cpu_ns(kernel) : -1;
        int64_t t1 = now_ns();
        r.per_s = double(n1 - n0) * 1e9 / double(t1 - t0);
        if (kernel > 0 && c0 >= 0 && c1 >= c0 && n1 > n0) r.kernel_cpu_us = double(c1 - c0) / 1e3 / double(n1 - n0);
    }
    board->stop = 1;
    if (!finish_roles(pids, 20000, ok)) return Rate{};
    return r;
}

void set_affinity(pid_t pid, const cpu_set_t &cpus) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        pid_t tid = atoi(e->d_name);
        if (tid > 0 && sched_setaffinity(tid, sizeof cpus, &cpus) != 0)
            perror("vekbench: sched_setaffinity");
    }
    closedir(d);
}

namespace {

// The CPUs this process was allowed when it started (taskset, a cgroup),
// read before any phase pins it: another engineer's cores stay theirs.
cpu_set_t allowed_at_start() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long c = 0; c < n; ++c) CPU_SET(int(c), &cpus);
    }
    return cpus;
}

const cpu_set_t g_allowed = allowed_at_start();

}  // namespace

int pinned_cpu() {
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &g_allowed)) return c;
    return 0;
}

cpu_set_t cpus_for(bool pinned) {
    if (!pinned) return g_allowed;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(pinned_cpu(), &cpus);
    return cpus;
}

}  // namespace vekbench
