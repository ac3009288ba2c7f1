// vekbench: measures vekkernel against the transport's own limit and prints
// one table. Every process it starts writes its standard output and error
// to /dev/null, or to the file given with --log.
//
//   vekbench [--bindir DIR] [--log FILE] [--data DIR] [--samples N]
//            [--secs S] [--idle S] [--runs N] [--flood-rate R] [--flood-secs S]
//   vekbench [--bindir DIR] [--log FILE] --profile N
//
// --profile runs N sendrec round trips of one pair (after the warm-up ones)
// through a kernel started under the command in VEKBENCH_KERNEL_WRAP (for
// instance "/usr/bin/valgrind --tool=callgrind"), then ends the kernel with SIGTERM so
// that the tool writes its figures. Two runs with different N give the cost
// of one round trip, start-up taken out.
//
// Latency is measured twice: free (the scheduler places every process) and
// pinned (every process, the kernel's threads included, on CPU 0). On a
// small shared machine the free figures swing with cross-core wake-ups; the
// pinned ones are stable and show what the kernel itself costs.
//
// Last comes the flood: vekstorm sends R hostile datagrams a second for S
// seconds (default 100,000 for 10 s; --flood-secs 0 leaves it out) at both
// kernel ports while echo clients make checked round trips through it.
#include <dirent.h>
#include <limits.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "bench.h"
#include "vek/vekminix.h"

using namespace vekbench;

namespace {

struct Options {
    Setup setup;
    std::string data;    // folder for the plot's data files; none when empty
    int samples = 20000; // timed round trips per latency kind
    double secs = 2.0;   // measured seconds per throughput point
    int idle = 30;       // seconds of idle measurement
    int runs = 50;       // start-up runs of each program
    int profile = 0;     // > 0: only this many kernel round trips (--profile)
    long flood_rate = 100000;  // hostile datagrams a second
    int flood_secs = 10;       // 0: no flood
};

constexpr int kRounds = 4;  // latency kinds alternate in rounds, so load drifts hit all alike
const int kPairs[] = {1, 2, 4, 8};

Board *board;

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: vekbench [--bindir DIR] [--log FILE] [--data DIR] [--samples N] "
            "[--secs S] [--idle S] [--runs N] [--flood-rate R] [--flood-secs S]\n"
            "       vekbench [--bindir DIR] [--log FILE] --profile N\n");
    exit(2);
}

std::string own_dir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

Options parse(int argc, char **argv) {
    Options o;
    o.setup.bindir = own_dir();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--bindir") o.setup.bindir = v;
        else if (a == "--log") o.setup.log = v;
        else if (a == "--data") o.data = v;
        else if (a == "--samples") o.samples = atoi(v);
        else if (a == "--secs") o.secs = atof(v);
        else if (a == "--idle") o.idle = atoi(v);
        else if (a == "--runs") o.runs = atoi(v);
        else if (a == "--profile") o.profile = atoi(v);
        else if (a == "--flood-rate") o.flood_rate = atol(v);
        else if (a == "--flood-secs") o.flood_secs = atoi(v);
        else usage();
    }
    if (o.samples < kRounds || o.samples > kMaxSamples || o.secs <= 0 || o.idle < 1 ||
        o.runs < 1 || o.flood_rate < 1 || o.flood_secs < 0)
        usage();
    return o;
}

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

enum Kind { kUdp, kFwd, kKernel };

// Starts the roles of one kind for `pairs` pairs (clients last) and returns
// every pid, the long-lived forwarder or echo server first (-1 when none).
bool start_roles(const Options &o, Kind kind, int pairs, int samples, std::vector<pid_t> *pids) {
    board_reset(board);
    const Setup &s = o.setup;
    int ready = 0;
    if (kind == kUdp) {
        pids->push_back(fork_role(s, role_echo, board, 0, 0));
        if (!wait_ready(++ready)) return false;
        pids->push_back(fork_role(s, role_echo_client, board, 0, samples));
        return wait_ready(++ready);
    }
    if (kind == kFwd) {
        pids->push_back(fork_role(s, role_fwd, board, 0, 0));
        if (!wait_ready(++ready)) return false;
    } else {
        pids->push_back(-1);
    }
    auto server = kind == kFwd ? role_fwd_server : role_kcall_server;
    auto client = kind == kFwd ? role_fwd_client : role_kcall_client;
    for (int p = 0; p < pairs; ++p) pids->push_back(fork_role(s, server, board, p, 0));
    ready += pairs;
    if (!wait_ready(ready)) return false;
    for (int p = 0; p < pairs; ++p) pids->push_back(fork_role(s, client, board, p, samples));
    ready += pairs;
    return wait_ready(ready);
}

// Ends a run: clients and servers end by themselves (the quit round trip);
// the forwarder is stopped by its pid. A run that never started has every
// role stopped by its pid. False when a role failed.
bool finish_roles(const std::vector<pid_t> &pids, int timeout_ms, bool started) {
    if (!started) {
        for (pid_t pid : pids) stop_pid(pid);
        return false;
    }
    bool ok = true;
    for (size_t i = pids.size(); i-- > 1;)
        if (reap(pids[i], timeout_ms) != 0) ok = false;
    if (pids[0] > 0) {
        if (kill(pids[0], 0) == 0 && waitpid(pids[0], nullptr, WNOHANG) == 0) stop_pid(pids[0]);
    }
    return ok && !board->failed.load();
}

// Times `samples` round trips of one pair of kind; appends them to out.
bool latency_run(const Options &o, Kind kind, int samples, std::vector<int64_t> *out) {
    std::vector<pid_t> pids;
    bool ok = start_roles(o, kind, 1, samples, &pids);
    if (ok) board->go = 1;
    if (!finish_roles(pids, 120000, ok)) return false;
    out->insert(out->end(), board->sample_ns, board->sample_ns + board->nsamples);
    return true;
}

// Round trips per second of kind with `pairs` pairs at once; -1 on failure.
double throughput_run(const Options &o, Kind kind, int pairs) {
    std::vector<pid_t> pids;
    bool ok = start_roles(o, kind, pairs, 0, &pids);
    double rate = -1;
    if (ok) {
        board->go = 1;
        usleep(300000);  // warm-up
        uint64_t c0 = total_count();
        int64_t t0 = now_ns();
        usleep(useconds_t(o.secs * 1e6));
        uint64_t c1 = total_count();
        int64_t t1 = now_ns();
        rate = double(c1 - c0) * 1e9 / double(t1 - t0);
    }
    board->stop = 1;
    if (!finish_roles(pids, 20000, ok)) return -1;
    return rate;
}

// One run of a program: its wall time and its own CPU time (user + system,
// from wait4), in ms; both -1 when it failed.
struct Timing {
    double wall = -1, cpu = -1;
};

Timing time_program(const Setup &s, const std::vector<std::string> &argv) {
    int64_t t0 = now_ns();
    pid_t pid = spawn_program(s, argv);
    rusage ru{};
    int rc = reap(pid, 10000, &ru);
    int64_t t1 = now_ns();
    if (rc != 0) return {};
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return {double(t1 - t0) / 1e6, ms(ru.ru_utime) + ms(ru.ru_stime)};
}

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The start-up runs, pair by pair: /bin/true alone (plain) and under vekrun.
struct Startup {
    std::vector<double> plain_wall, under_wall, plain_cpu, under_cpu;
    PairedDiff added_wall() const { return paired_difference(plain_wall, under_wall); }
    PairedDiff added_cpu() const { return paired_difference(plain_cpu, under_cpu); }
};

struct Results {
    Summary rtt[3];
    std::vector<int64_t> samples[3];
    Summary rtt_pinned[3];
    std::vector<int64_t> samples_pinned[3];
    double tput_kernel[4], tput_fwd[4];
    Startup startup;
    double idle_cpu_s = -1, idle_pct = -1;
    long rss_kib = -1;
    Flood flood;
};

// The kernel, under the tool named in VEKBENCH_KERNEL_WRAP when set.
pid_t start_kernel(const Setup &s) {
    std::vector<std::string> argv;
    if (const char *wrap = getenv("VEKBENCH_KERNEL_WRAP")) {
        std::string w = wrap;
        for (size_t at = 0; at < w.size();) {
            size_t end = w.find(' ', at);
            if (end == std::string::npos) end = w.size();
            if (end > at) argv.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
    argv.push_back(s.bindir + "/vekkernel");
    pid_t k = spawn_program(s, argv);
    for (int i = 0; i < 500 && !(port_taken(VEK_CTRL_PORT) && port_taken(VEK_IPC_PORT)); ++i)
        usleep(10000);
    usleep(500000);  // the system and clock tasks bind
    return k;
}

// Restricts pid's every thread to cpus (a process's affinity is per thread;
// threads made later inherit it from their creator).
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

// Pins this process (and so every role it forks) and the kernel's threads to
// CPU 0, or gives them back every CPU.
void pin(pid_t kernel, bool pinned) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < (pinned ? 1 : n); ++c) CPU_SET(int(c), &cpus);
    set_affinity(getpid(), cpus);
    set_affinity(kernel, cpus);
}

void latency_rounds(const Options &o, std::vector<int64_t> *samples, Summary *rtt) {
    int per_round = o.samples / kRounds;
    for (int round = 0; round < kRounds; ++round)
        for (Kind k : {kUdp, kFwd, kKernel})
            if (!latency_run(o, k, per_round, &samples[k]))
                fprintf(stderr, "vekbench: latency run %d of kind %d failed\n", round, int(k));
    for (int k = 0; k < 3; ++k) rtt[k] = summarize(samples[k]);
}

void measure_latency(const Options &o, pid_t kernel, Results *r) {
    latency_rounds(o, r->samples, r->rtt);
    fprintf(stderr, "vekbench: latency, every process on CPU 0...\n");
    pin(kernel, true);
    latency_rounds(o, r->samples_pinned, r->rtt_pinned);
    pin(kernel, false);
}

void measure_throughput(const Options &o, Results *r) {
    for (int i = 0; i < 4; ++i) {
        r->tput_kernel[i] = throughput_run(o, kKernel, kPairs[i]);
        r->tput_fwd[i] = throughput_run(o, kFwd, kPairs[i]);
    }
}

void measure_startup(const Options &o, Results *r) {
    const Setup &s = o.setup;
    std::string vekrun = s.bindir + "/vekrun", vekpm = s.bindir + "/vekpm";
    if (access(vekrun.c_str(), X_OK) != 0) {
        fprintf(stderr, "vekbench: %s missing: start-up not measured\n", vekrun.c_str());
        return;
    }
    pid_t pm = access(vekpm.c_str(), X_OK) == 0 ? spawn_program(s, {vekpm}) : -1;
    usleep(500000);
    const std::vector<std::string> plain = {"/bin/true"}, under = {vekrun, "/bin/true"};
    for (int i = 0; i < o.runs + 3; ++i) {
        // The two runs of a pair alternate which goes first, so that a drift
        // of the machine's load within a pair weighs on both alike.
        Timing a, b;
        if (i % 2 == 0) {
            a = time_program(s, plain);
            b = time_program(s, under);
        } else {
            b = time_program(s, under);
            a = time_program(s, plain);
        }
        // The kernel may still be serving the unbind: a spacer run takes that
        // cost, so that it is not charged to the next run.
        time_program(s, plain);
        if (i < 3) continue;  // warm-up: page cache, the loader's caches
        r->startup.plain_wall.push_back(a.wall);
        r->startup.under_wall.push_back(b.wall);
        r->startup.plain_cpu.push_back(a.cpu);
        r->startup.under_cpu.push_back(b.cpu);
    }
    stop_pid(pm);
}

void measure_idle(const Options &o, pid_t kernel, Results *r) {
    double c0 = cpu_seconds(kernel);
    sleep(unsigned(o.idle));
    double c1 = cpu_seconds(kernel);
    r->idle_cpu_s = c1 - c0;
    r->idle_pct = 100.0 * (c1 - c0) / o.idle;
    r->rss_kib = peak_rss_kib(kernel);
}

void write_data(const Options &o, const Results &r) {
    if (o.data.empty()) return;
    const char *names[3] = {"udp", "fwd", "kernel"};
    for (int k = 0; k < 3; ++k) {
        std::vector<int64_t> v = r.samples[k];
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        FILE *f = fopen((o.data + "/rtt_" + names[k] + ".dat").c_str(), "w");
        if (!f) continue;
        fprintf(f, "# percentile  rtt_us\n");
        for (int i = 0; i <= 1000; ++i)
            fprintf(f, "%.1f %.3f\n", i / 10.0, double(v[size_t(i / 1000.0 * double(v.size() - 1))]) / 1000.0);
        fclose(f);
    }
    FILE *f = fopen((o.data + "/tput.dat").c_str(), "w");
    if (!f) return;
    fprintf(f, "# pairs  vekkernel_rt_per_s  forwarder_rt_per_s\n");
    for (int i = 0; i < 4; ++i) fprintf(f, "%d %.0f %.0f\n", kPairs[i], r.tput_kernel[i], r.tput_fwd[i]);
    fclose(f);
}

// "1.23" or "n/a" for a missing figure.
std::string fmt(double v, const char *f = "%.2f") {
    if (v < 0) return "n/a";
    char buf[32];
    snprintf(buf, sizeof buf, f, v);
    return buf;
}

void ratio_line(const char *what, double num, double den, bool at_most, double target) {
    double v = (num >= 0 && den > 0) ? num / den : -1;
    const char *verdict = v < 0 ? "n/a" : ((at_most ? v <= target : v >= target) ? "met" : "MISSED");
    printf("  %-44s %8s   %s %-5.2f %s\n", what, fmt(v).c_str(), at_most ? "<=" : ">=", target, verdict);
}

void print_flood(const Flood &f)
{
    if (f.secs == 0) return;
    printf("\nflood: hostile datagrams at both kernel ports for %d s (vekstorm --window 0 --rate %ld)\n",
           f.secs, f.rate_asked);
    if (!f.measured) {
        printf("  not measured (no vekstorm, or it printed no figures)\n");
        return;
    }
    printf("  hostile datagrams a second sent           %10.0f\n", f.rate_sent);
    printf("  honest sendrec round trips, correct       %10ld of %ld (%ld client runs, %ld lost one)\n",
           f.good, f.round_trips, f.client_runs, f.bad_runs);
    printf("  honest traffic                            %s\n",
           f.nothing_lost ? "nothing lost, table exact afterwards" : "LOST datagrams or left the table wrong");
    printf("  storm's user                              %10ld%s\n", f.storm_uid,
           f.storm_uid == long(geteuid()) ? " (the bench's own: another user needs root)" : " (another user)");
    printf("  honest round trip ms, median / p99 / max  %10s / %s / %s\n", fmt(f.honest_p50_ms).c_str(),
           fmt(f.honest_p99_ms).c_str(), fmt(f.honest_max_ms).c_str());
}

// The flood's line among the ratios: the share of honest client runs that
// lost a datagram (target: none).
void print_flood_verdict(const Flood &f)
{
    if (f.secs == 0) return;
    char what[64];
    snprintf(what, sizeof what, "honest runs lost under %ld/s flood", f.rate_asked);
    double lost = f.measured && f.client_runs > 0 ? double(f.bad_runs) : -1;
    if (f.measured && !f.nothing_lost && lost == 0) lost = 1;  // lost elsewhere (table, rebind)
    printf("  %-44s %8s   %s %-5.2f %s\n", what, fmt(lost, "%.0f").c_str(), "<=", 0.0,
           lost < 0 ? "n/a" : lost == 0 ? "met" : "MISSED");
    snprintf(what, sizeof what, "honest p99 ms under %ld/s flood", f.rate_asked);
    double p99 = f.measured ? f.honest_p99_ms : -1;
    printf("  %-44s %8s   %s %-5.2f %s\n", what, fmt(p99).c_str(), "<=", 5.0,
           p99 < 0 ? "n/a" : p99 <= 5.0 ? "met" : "MISSED");
}

// "[lo, hi]" of a difference's interval; "n/a" without pairs.
std::string interval(const PairedDiff &d) {
    if (d.n == 0) return "n/a";
    char buf[48];
    snprintf(buf, sizeof buf, "[%.3f, %.3f]", d.lo, d.hi);
    return buf;
}

// A difference as measured, negative included; "n/a" without pairs.
std::string signed_ms(const PairedDiff &d) {
    if (d.n == 0) return "n/a";
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", d.median);
    return buf;
}

// The start-up section: medians of each program, then what vekrun adds,
// taken pair by pair, with its interval, for wall time and the program's
// own CPU time.
void print_startup(const Options &o, const Startup &st) {
    PairedDiff wall = st.added_wall(), cpu = st.added_cpu();
    printf("\nstart-up, %d paired runs (alternating order), median, ms     wall        CPU\n", o.runs);
    printf("  %-53s %8s %10s\n", "/bin/true", fmt(median(st.plain_wall), "%.3f").c_str(),
           fmt(median(st.plain_cpu), "%.3f").c_str());
    printf("  %-53s %8s %10s\n", "vekrun /bin/true (kernel, vekpm up)", fmt(median(st.under_wall), "%.3f").c_str(),
           fmt(median(st.under_cpu), "%.3f").c_str());
    printf("  %-53s %8s %10s\n", "added by vekrun (median of the pairs' differences)", signed_ms(wall).c_str(),
           signed_ms(cpu).c_str());
    printf("    95 %% interval of the added time: wall %s, CPU %s\n", interval(wall).c_str(), interval(cpu).c_str());
    if (wall.within_noise())
        printf("    the added wall time is within the noise: no difference shows above it\n");
    printf("    (CPU: the program's own user + system time, from wait4; the kernel's and vekpm's\n"
           "    work for it is not in it)\n");
}

// The start-up line among the ratios: the added wall time (as measured,
// never clamped) and its verdict from the interval.
void startup_verdict(const PairedDiff &wall, double target) {
    printf("  %-44s %8s   %s %-5.2f %s\n", "added start-up of vekrun /bin/true, ms", signed_ms(wall).c_str(), "<=",
           target, added_cost_verdict(wall, target));
}

void print_table(const Options &o, const Results &r) {
    const char *names[3] = {"direct UDP (2 datagrams)", "forwarder (6 datagrams, 3 processes)",
                            "sendrec through vekkernel"};
    printf("\nvek benchmark: %ld cores, %d timed round trips per kind, output of every process to %s\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), o.samples, o.setup.log.empty() ? "/dev/null" : o.setup.log.c_str());
    const Summary *sets[2] = {r.rtt, r.rtt_pinned};
    const char *modes[2] = {"free", "pinned, every process on CPU 0"};
    for (int m = 0; m < 2; ++m) {
        printf("%sround-trip latency, us (%s)\n%-43s median      p99     mean      min\n",
               m ? "\n" : "", modes[m], "");
        for (int k = 0; k < 3; ++k)
            printf("  %-38s %8.2f %8.2f %8.2f %8.2f\n", names[k], sets[m][k].median, sets[m][k].p99,
                   sets[m][k].mean, sets[m][k].min);
    }
    printf("\nthroughput, round trips/s    pairs   vekkernel   forwarder   kernel/forwarder\n");
    for (int i = 0; i < 4; ++i)
        printf("  %26d %11s %11s %12s\n", kPairs[i], fmt(r.tput_kernel[i], "%.0f").c_str(),
               fmt(r.tput_fwd[i], "%.0f").c_str(),
               fmt(r.tput_kernel[i] > 0 && r.tput_fwd[i] > 0 ? r.tput_kernel[i] / r.tput_fwd[i] : -1).c_str());
    print_startup(o, r.startup);
    printf("\nvekkernel idle: %s s CPU over %d s = %s %% of one core; peak RSS (VmHWM) %ld KiB\n",
           fmt(r.idle_cpu_s, "%.3f").c_str(), o.idle, fmt(r.idle_pct, "%.3f").c_str(), r.rss_kib);
    print_flood(r.flood);
    printf("\nratios (from this run)                           value   target\n");
    ratio_line("sendrec RTT / direct UDP RTT (median)", r.rtt[kKernel].median, r.rtt[kUdp].median, true, 2.3);
    ratio_line("sendrec RTT / forwarder RTT (median, free)", r.rtt[kKernel].median, r.rtt[kFwd].median, true, 1.15);
    ratio_line("sendrec RTT / forwarder RTT (median, pinned)", r.rtt_pinned[kKernel].median,
               r.rtt_pinned[kFwd].median, true, 1.15);
    ratio_line("kernel / forwarder throughput, 8 pairs", r.tput_kernel[3], r.tput_fwd[3], false, 1.0);
    ratio_line("kernel idle CPU, % of one core", r.idle_pct, 1, true, 0.5);
    ratio_line("kernel peak RSS, MiB", r.rss_kib / 1024.0, 1, true, 8);
    startup_verdict(r.startup.added_wall(), 1);
    print_flood_verdict(r.flood);
    printf("\nShort runs on a shared machine are noisy: compare figures of a quiet machine (the start-up\n"
           "line says \"noise\" when its 95 %% interval cannot tell); docs/performance.md (\"What is\n"
           "measured\", \"One run on this machine\") explains each figure and its target.\n");
}

// --profile: n round trips of one pair, then the kernel ends by SIGTERM
// (a profiler writes its figures then).
int profile(const Options &o) {
    pid_t kernel = start_kernel(o.setup);
    std::vector<int64_t> samples;
    bool ok = latency_run(o, kKernel, o.profile, &samples);
    kill(kernel, SIGTERM);
    reap(kernel, 60000);  // ends by the signal: no exit code to judge
    printf("%d round trips %s\n", o.profile, ok ? "done" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    if (access((o.setup.bindir + "/vekkernel").c_str(), X_OK) != 0) {
        fprintf(stderr, "vekbench: no vekkernel in %s\n", o.setup.bindir.c_str());
        return 1;
    }
    if (port_taken(VEK_CTRL_PORT) || port_taken(VEK_IPC_PORT)) {
        fprintf(stderr, "vekbench: ports 8000/8001 of %s are taken (run in a network namespace)\n", VEK_HOST);
        return 1;
    }
    board = board_create();
    if (o.profile > 0) return profile(o);
    Results r{};
    pid_t kernel = start_kernel(o.setup);
    fprintf(stderr, "vekbench: latency...\n");
    measure_latency(o, kernel, &r);
    fprintf(stderr, "vekbench: throughput...\n");
    measure_throughput(o, &r);
    fprintf(stderr, "vekbench: start-up...\n");
    measure_startup(o, &r);
    fprintf(stderr, "vekbench: idle for %d s...\n", o.idle);
    measure_idle(o, kernel, &r);
    stop_pid(kernel);
    if (o.flood_secs > 0) {
        fprintf(stderr, "vekbench: flood for %d s...\n", o.flood_secs);
        r.flood = measure_flood(o.setup, o.flood_rate, o.flood_secs);
    }
    print_table(o, r);
    write_data(o, r);
    return 0;
}
