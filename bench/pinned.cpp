// The pinned rounds: forwarders, kernel and getpid alternating on one CPU.
#include "pinned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vekbench {

namespace {

double mean_ns(const std::vector<int64_t> &v) {
    if (v.empty()) return -1;
    double sum = 0;
    for (int64_t x : v) sum += double(x);
    return sum / double(v.size());
}

// CPU per round trip of the process in the middle, between two readings
// of the running sums; -1 without round trips.
double cpu_per_trip(long long cpu0, long long trips0, long long cpu1, long long trips1) {
    return trips1 > trips0 ? double(cpu1 - cpu0) / double(trips1 - trips0) : -1;
}

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: {4, 1, 3, 2} yields 3.
double median_ns(std::vector<int64_t> v) {
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return double(v[v.size() / 2]);
}

long long file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// n getpid calls of a program under vekrun, timed call by call; appended
// to out. False when it did not run.
bool getpid_run(const Setup &s, int n, std::vector<int64_t> *out) {
    std::string vekrun = s.bindir + "/vekrun", prog = s.bindir + "/vekbench_getpid";
    if (access(vekrun.c_str(), X_OK) != 0 || access(prog.c_str(), X_OK) != 0) return false;
    char path[] = "/tmp/vekbench_getpid.XXXXXX";
    // mkstemp creates the file, and the child truncates and fills that same file, so fd, still at
    // offset 0, reads what the child wrote.
    int fd = mkstemp(path);
    if (fd < 0) return false;
    pid_t pid = spawn_program(s, {vekrun, prog, std::to_string(n), path});
    bool ok = reap(pid, 120000) == 0;
    std::vector<int64_t> ns(static_cast<size_t>(n));
    size_t bytes = ns.size() * sizeof ns[0];
    // Read only after reap has seen the child finish. Anything but exactly n 8-byte values counts
    // as failure, and out is then left untouched.
    ok = ok && read(fd, ns.data(), bytes) == ssize_t(bytes);
    close(fd);
    unlink(path);
    if (ok) out->insert(out->end(), ns.begin(), ns.end());
    return ok;
}

}  // namespace

double faster_forwarder(double table, double plain) {
    return table > 0 && plain > 0 ? std::min(table, plain) : -1;
}

Pinned pinned_rounds(const Setup &s, pid_t kernel, int rounds, int per_round, bool with_getpid) {
    Pinned p;
    p.rounds = rounds;
    p.output = s.log.empty() ? "/dev/null" : s.log;
    long long bytes[kKinds] = {};
    for (int round = 0; round < rounds; ++round) {
        double med[kKinds], mean[kKinds], cpu[kKinds];
        std::fill(med, med + kKinds, -1.0);
        std::fill(mean, mean + kKinds, -1.0);
        std::fill(cpu, cpu + kKinds, -1.0);
        for (int k = 0; k < kKinds; ++k) {
            std::vector<int64_t> v;
            long long size0 = s.log.empty() ? -1 : file_size(s.log);
            long long cpu0 = p.hub_cpu_ns[k], trips0 = p.trips[k];
            bool ok = latency_run(s, Kind(k), per_round, &v, kernel, &p.hub_cpu_ns[k], &p.trips[k]);
            if (!ok) {
                fprintf(stderr, "vekbench: pinned run %d of kind %d failed\n", round, k);
                continue;
            }
            if (size0 >= 0) bytes[k] += file_size(s.log) - size0;
            med[k] = median_ns(v);
            mean[k] = mean_ns(v);
            cpu[k] = cpu_per_trip(cpu0, trips0, p.hub_cpu_ns[k], p.trips[k]);
            p.samples[k].insert(p.samples[k].end(), v.begin(), v.end());
        }
        double fwd = faster_forwarder(med[kFwd], med[kPlainFwd]);
        p.raw_ratio.push_back(fwd > 0 && med[kRawKernel] > 0 ? med[kRawKernel] / fwd : -1);
        p.ratio.push_back(fwd > 0 && med[kKernel] > 0 ? med[kKernel] / fwd : -1);
        // The means and the CPU of the process in the middle, round by round
        // against the better forwarder of the same round.
        double fwd_mean = faster_forwarder(mean[kFwd], mean[kPlainFwd]);
        p.raw_mean_ratio.push_back(fwd_mean > 0 && mean[kRawKernel] > 0 ? mean[kRawKernel] / fwd_mean : -1);
        double fwd_cpu = faster_forwarder(cpu[kFwd], cpu[kPlainFwd]);
        p.raw_cpu_ratio.push_back(fwd_cpu > 0 && cpu[kRawKernel] > 0 ? cpu[kRawKernel] / fwd_cpu : -1);
        std::vector<int64_t> g;
        if (with_getpid && getpid_run(s, per_round, &g)) {
            p.getpid.insert(p.getpid.end(), g.begin(), g.end());
            p.getpid_ratio.push_back(med[kKernel] > 0 ? median_ns(g) / med[kKernel] : -1);
        }
    }
    for (int k = 0; k < kKinds; ++k)
        p.bytes_per_trip[k] = !s.log.empty() && p.trips[k] > 0 ? double(bytes[k]) / double(p.trips[k]) : -1;
    return p;
}

Pinned pinned_to_file(const Setup &s, const std::string &file, int rounds, int per_round) {
    Setup to_file = s;
    to_file.log = file;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only empties the file; each child opens it again for appending.
    if (fd >= 0) close(fd);
    // Pinning comes before the kernel starts because children inherit the affinity across fork;
    // otherwise its first threads could start on other CPUs.
    set_affinity(getpid(), cpus_for(true));
    pid_t kernel = start_kernel(to_file);
    set_affinity(kernel, cpus_for(true));
    // getpid is left out because it needs vekpm, and only the kernel is started here.
    Pinned p = pinned_rounds(to_file, kernel, rounds, per_round, false);
    stop_pid(kernel);
    set_affinity(getpid(), cpus_for(false));
    return p;
}

}  // namespace vekbench
