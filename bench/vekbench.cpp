// vekbench: measures vekkernel against the transport's own limit and prints
// one table. Every process it starts writes its standard output and error
// to /dev/null, or to the file given with --log.
//
//   vekbench [--bindir DIR] [--log FILE] [--data DIR] [--samples N] [--rounds N]
//            [--secs S] [--idle S] [--runs N] [--proc-runs N] [--flood-rate R] [--flood-secs S]
//   vekbench [--bindir DIR] [--log FILE] --profile N
//
// --profile runs N sendrec round trips of one pair (after the warm-up ones)
// through a kernel started under the command in VEKBENCH_KERNEL_WRAP (for
// instance "/usr/bin/valgrind --tool=callgrind"), then ends the kernel with SIGTERM so
// that the tool writes its figures, and prints the kernel's CPU per round trip.
//
// Latency is measured free (the scheduler places every process) and pinned
// (every process, the kernel's threads and vekpm's included, on one CPU: the
// first this process is allowed, so that `taskset -c 13,14 vekbench` pins to
// 13 and runs free on 13 and 14). The
// pinned rounds alternate the direct echo, the table forwarder, the
// plainest forwarder, the kernel and getpid under the runtime; the ratio to
// the forwarder is taken per round against the faster forwarder, and its
// median and spread are printed. Unless --log is given, the pinned rounds run
// a second time with every process's output to a file.
//
// Pinned as well: the kernel's CPU per round trip with 2 bound processes,
// with 10 senders queued on one receiver and with 90 bound (88 idle
// programs under vekrun, answering the kernel's probes), per liveness pass
// over a full table, and per ordinary bind + unbind.
//
// Start-up and process-heavy work are paired whole-process runs: /bin/true
// alone and under vekrun (--runs pairs), a bash loop of 200 /bin/true and
// make -j2 of 81 C files natively and under vekrun -q (--proc-runs pairs).
//
// Last comes the flood: vekstorm sends R hostile datagrams a second for S
// seconds (default 100,000 for 10 s; --flood-secs 0 leaves it out) at both
// kernel ports while echo clients make checked round trips through it; then
// vekipcflood's floods of many users on the IPC channel, S seconds each:
// 17 users at R a second, four notifiers at 25,000/s, sixteen at 6,000/s,
// while an honest user calls getpid.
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
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "bench.h"
#include "pinned.h"
#include "process_work.h"
#include "runs.h"
#include "summary.h"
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
    int proc_runs = 10;  // paired runs of each process-heavy work
    int rounds = 5;      // pinned rounds, each kind once a round
    int profile = 0;     // > 0: only this many kernel round trips (--profile)
    long flood_rate = 100000;  // hostile datagrams a second
    int flood_secs = 10;       // 0: no flood
};

constexpr int kRounds = 4;  // latency kinds alternate in rounds, so load drifts hit all alike
const int kPairs[] = {1, 2, 4, 8};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: vekbench [--bindir DIR] [--log FILE] [--data DIR] [--samples N] "
            "[--secs S] [--idle S] [--runs N] [--proc-runs N] [--rounds N] [--flood-rate R] [--flood-secs S]\n"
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
        else if (a == "--proc-runs") o.proc_runs = atoi(v);
        else if (a == "--rounds") o.rounds = atoi(v);
        else if (a == "--profile") o.profile = atoi(v);
        else if (a == "--flood-rate") o.flood_rate = atol(v);
        else if (a == "--flood-secs") o.flood_secs = atoi(v);
        else usage();
    }
    if (o.samples < kRounds || o.samples > kMaxSamples || o.secs <= 0 || o.idle < 1 ||
        o.runs < 1 || o.proc_runs < 1 || o.rounds < 1 || o.flood_rate < 1 || o.flood_secs < 0)
        usage();
    return o;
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

double median(const std::vector<double> &v) { return median_of(v); }

// The start-up runs, three to a round: /bin/true alone (plain), under
// vekrun -q (quiet: the runtime writes nothing) and under vekrun (its
// notices to /dev/null, the figure of earlier rounds).
struct Startup {
    std::vector<double> plain_wall, under_wall, plain_cpu, under_cpu, quiet_wall, quiet_cpu;
    PairedDiff added_wall() const { return paired_difference(plain_wall, under_wall); }
    PairedDiff added_cpu() const { return paired_difference(plain_cpu, under_cpu); }
    PairedDiff quiet_added_wall() const { return paired_difference(plain_wall, quiet_wall); }
    PairedDiff quiet_added_cpu() const { return paired_difference(plain_cpu, quiet_cpu); }
    // What vekrun -q adds, in /bin/true's own wall times: a machine twice
    // as fast halves both.
    PairedDiff quiet_ratio() const { return paired_ratio(plain_wall, quiet_wall); }
};

struct Results {
    Summary rtt[3];
    std::vector<int64_t> samples[3];
    Pinned pinned, pinned_file;
    TableCost table;
    double tput_kernel[4], tput_fwd[4];
    Startup startup;
    ProcessWork work;
    double idle_cpu_s = -1, idle_pct = -1;
    long rss_kib = -1;
    Flood flood;
    LoadReadings load;  // at the start and after each phase
    std::vector<IpcFlood> ipc_floods;
};

// Pins this process (and so every role it forks), the kernel's and vekpm's
// threads to one CPU, or gives them back every CPU this process was allowed.
void pin(pid_t kernel, pid_t pm, bool pinned) {
    cpu_set_t cpus = cpus_for(pinned);
    set_affinity(getpid(), cpus);
    set_affinity(kernel, cpus);
    if (pm > 0) set_affinity(pm, cpus);
}

// The free latency: three kinds (the table forwarder as the forwarder)
// alternating in rounds; the free figures swing with cross-core wake-ups.
void free_latency(const Options &o, Results *r) {
    const Kind kinds[3] = {kUdp, kFwd, kKernel};
    int per_round = o.samples / kRounds;
    for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < 3; ++i)
            if (!latency_run(o.setup, kinds[i], per_round, &r->samples[i]))
                fprintf(stderr, "vekbench: latency run %d of kind %d failed\n", round, int(kinds[i]));
    for (int i = 0; i < 3; ++i) r->rtt[i] = summarize(r->samples[i]);
}

// Everything measured pinned: the rounds of latency and getpid, then the
// table filling, binds and the liveness pass.
void measure_pinned(const Options &o, pid_t kernel, pid_t pm, Results *r) {
    pin(kernel, pm, true);
    fprintf(stderr, "vekbench: latency and getpid, every process on CPU %d...\n", pinned_cpu());
    r->pinned = pinned_rounds(o.setup, kernel, o.rounds, o.samples / o.rounds, pm > 0);
    fprintf(stderr, "vekbench: the table filling, on CPU %d...\n", pinned_cpu());
    r->table = table_cost(o.setup, kernel, 3, o.secs);
    pin(kernel, pm, false);
}

void measure_throughput(const Options &o, Results *r) {
    for (int i = 0; i < 4; ++i) {
        r->tput_kernel[i] = throughput_run(o.setup, kKernel, kPairs[i], kPairs[i], o.secs).per_s;
        r->tput_fwd[i] = throughput_run(o.setup, kFwd, kPairs[i], kPairs[i], o.secs).per_s;
    }
}

pid_t start_pm(const Setup &s) {
    std::string vekpm = s.bindir + "/vekpm";
    if (access(vekpm.c_str(), X_OK) != 0) return -1;
    pid_t pm = spawn_program(s, {vekpm});
    usleep(500000);
    return pm;
}

void measure_startup(const Options &o, Results *r) {
    const Setup &s = o.setup;
    std::string vekrun = s.bindir + "/vekrun";
    if (access(vekrun.c_str(), X_OK) != 0) {
        fprintf(stderr, "vekbench: %s missing: start-up not measured\n", vekrun.c_str());
        return;
    }
    const std::vector<std::string> plain = {"/bin/true"}, under = {vekrun, "/bin/true"},
                                   quiet = {vekrun, "-q", "/bin/true"};
    for (int i = 0; i < o.runs + 3; ++i) {
        // The runs of a round alternate their order, so that a drift of the
        // machine's load within a round weighs on all alike.
        Timing a, b, c;
        if (i % 2 == 0) {
            a = time_program(s, plain);
            c = time_program(s, quiet);
            b = time_program(s, under);
        } else {
            b = time_program(s, under);
            c = time_program(s, quiet);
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
        r->startup.quiet_wall.push_back(c.wall);
        r->startup.quiet_cpu.push_back(c.cpu);
    }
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

// The IPC floods of many users: what the honest caller saw.
void print_ipc_floods(const std::vector<IpcFlood> &floods)
{
    if (floods.empty()) return;
    printf("\nIPC floods: an honest user's getpid while many users flood (vekipcflood)\n");
    printf("  %-9s %5s %9s %9s %6s %7s %5s %5s %8s %8s %8s  %s\n", "kind", "users", "asked/s", "sent/s",
           "drops", "calls", "lost", "after", "p50 ms", "p99 ms", "max ms", "load average");
    for (const IpcFlood &f : floods) {
        if (!f.measured) {
            printf("  %-9s %5d %9ld   not measured (no vekipcflood, or no figures)\n", f.kind, f.users,
                   f.rate_asked);
            continue;
        }
        printf("  %-9s %5d %9ld %9.0f %6ld %7ld %5ld %5s %8s %8s %8s  %s%s\n", f.kind, f.users, f.rate_asked,
               f.rate_sent, f.host_drops, f.calls, f.lost, f.after_ok ? "ok" : "LOST", fmt(f.p50_ms).c_str(),
               fmt(f.p99_ms).c_str(), fmt(f.max_ms).c_str(), f.loadavg.c_str(),
               f.as_root ? "" : " (one user: other users need root)");
    }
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
    PairedDiff qwall = st.quiet_added_wall(), qcpu = st.quiet_added_cpu(), qratio = st.quiet_ratio();
    printf("\nstart-up, %d paired runs (alternating order), median, ms     wall        CPU\n", o.runs);
    printf("  %-53s %8s %10s\n", "/bin/true", fmt(median(st.plain_wall), "%.3f").c_str(),
           fmt(median(st.plain_cpu), "%.3f").c_str());
    printf("  %-53s %8s %10s\n", "vekrun -q /bin/true (kernel, vekpm up)", fmt(median(st.quiet_wall), "%.3f").c_str(),
           fmt(median(st.quiet_cpu), "%.3f").c_str());
    printf("  %-53s %8s %10s\n", "added by vekrun -q (median of the pairs' differences)", signed_ms(qwall).c_str(),
           signed_ms(qcpu).c_str());
    printf("    95 %% interval of the added time: wall %s, CPU %s\n", interval(qwall).c_str(), interval(qcpu).c_str());
    if (qwall.within_noise())
        printf("    the added wall time is within the noise: no difference shows above it\n");
    printf("    vekrun -q /bin/true / /bin/true, pair by pair: %.3f %s\n", qratio.median, interval(qratio).c_str());
    printf("  %-53s %8s %10s\n", "vekrun /bin/true (notices to /dev/null: earlier figure)",
           fmt(median(st.under_wall), "%.3f").c_str(), fmt(median(st.under_cpu), "%.3f").c_str());
    printf("  %-53s %8s %10s\n", "added by vekrun", signed_ms(wall).c_str(), signed_ms(cpu).c_str());
    printf("    95 %% interval of the added time: wall %s, CPU %s\n", interval(wall).c_str(), interval(cpu).c_str());
    printf("    (CPU: the program's own user + system time, from wait4; the kernel's and vekpm's\n"
           "    work for it is not in it)\n");
}

// "median [min, max]" of per-round figures.
std::string spread(const std::vector<double> &v, const char *f = "%.2f") {
    std::vector<double> ok;
    for (double x : v)
        if (x >= 0) ok.push_back(x);
    if (ok.empty()) return "n/a";
    auto [lo, hi] = std::minmax_element(ok.begin(), ok.end());
    return fmt(median_of(ok), f) + " [" + fmt(*lo, f) + ", " + fmt(*hi, f) + "]";
}

void print_free(const Results &r) {
    const char *names[3] = {"direct UDP (2 datagrams)", "forwarder (6 datagrams, 3 processes)",
                            "sendrec through vekkernel"};
    printf("round-trip latency, us (free)%14s median      p99     mean      min\n", "");
    for (int k = 0; k < 3; ++k)
        printf("  %-38s %8.2f %8.2f %8.2f %8.2f\n", names[k], r.rtt[k].median, r.rtt[k].p99, r.rtt[k].mean,
               r.rtt[k].min);
}

// The pinned kinds against the faster forwarder: per round, on the means,
// in CPU of the process in the middle and, to a file, in bytes written.
void print_pinned_ratios(const Pinned &p) {
    printf("  kernel / faster forwarder, per round: median [min, max]  %s (bare clients)\n"
           "%57s %s (libkcall's clients)\n", spread(p.raw_ratio).c_str(), "", spread(p.ratio).c_str());
    // The medians sit in a distribution of two modes (which process the
    // scheduler runs first after a wake-up): the means are printed as well.
    double fwd_mean = faster_forwarder(summarize(p.samples[kFwd]).mean, summarize(p.samples[kPlainFwd]).mean);
    auto mean_ratio = [&](Kind k) { return fwd_mean > 0 ? summarize(p.samples[k]).mean / fwd_mean : -1; };
    printf("  kernel / faster forwarder, means of all rounds:          %s (bare clients), %s (libkcall's)\n",
           fmt(mean_ratio(kRawKernel)).c_str(), fmt(mean_ratio(kKernel)).c_str());
    printf("  kernel / faster forwarder, mean per round: median [min, max]  %s (bare clients)\n",
           spread(p.raw_mean_ratio).c_str());
    printf("  kernel / forwarder CPU per round trip, per round: median [min, max]  %s (bare clients,\n"
           "    against the forwarder that used less)\n", spread(p.raw_cpu_ratio).c_str());
    auto per_trip = [&](Kind k) { return p.trips[k] > 0 ? double(p.hub_cpu_ns[k]) / 1e3 / double(p.trips[k]) : -1; };
    printf("  CPU per round trip of the process in the middle, us: kernel %s (bare clients), %s\n"
           "    (libkcall's clients); forwarder %s, plainest forwarder %s\n",
           fmt(per_trip(kRawKernel)).c_str(), fmt(per_trip(kKernel)).c_str(), fmt(per_trip(kFwd)).c_str(),
           fmt(per_trip(kPlainFwd)).c_str());
    if (p.bytes_per_trip[kKernel] >= 0)
        printf("  output bytes per round trip, all processes: %.0f (bare clients: the kernel's alone),"
               " %.0f (libkcall's clients)\n", p.bytes_per_trip[kRawKernel], p.bytes_per_trip[kKernel]);
}

void print_pinned(const Pinned &p) {
    const char *names[kKinds] = {"direct UDP (2 datagrams)", "forwarder (6 datagrams, table)",
                                 "plainest forwarder (no table)", "vekkernel, bare clients",
                                 "vekkernel, libkcall's clients"};
    printf("\nround-trip latency, us (pinned, every process on CPU %d, %d alternating rounds, output to %s)\n"
           "%43s median      p99     mean      min\n", pinned_cpu(), p.rounds, p.output.c_str(), "");
    for (int k = 0; k < kKinds; ++k) {
        Summary m = summarize(p.samples[k]);
        printf("  %-38s %8.2f %8.2f %8.2f %8.2f\n", names[k], m.median, m.p99, m.mean, m.min);
    }
    if (!p.getpid.empty()) {
        Summary g = summarize(p.getpid);
        printf("  %-38s %8.2f %8.2f %8.2f %8.2f\n", "getpid under the runtime (to vekpm)", g.median, g.p99,
               g.mean, g.min);
    }
    print_pinned_ratios(p);
    if (!p.getpid_ratio.empty())
        printf("  getpid / sendrec, per round: median [min, max]          %s\n", spread(p.getpid_ratio).c_str());
}


// Per-round kernel CPU per round trip, as "median [min, max]".
std::string cpu_spread(const std::vector<Rate> &v) {
    std::vector<double> us;
    for (const Rate &x : v) us.push_back(x.kernel_cpu_us);
    return spread(us);
}

std::string rate_median(const std::vector<Rate> &v) {
    std::vector<double> per_s;
    for (const Rate &x : v) per_s.push_back(x.per_s);
    return fmt(median_of(per_s), "%.0f");
}

double cpu_median(const std::vector<Rate> &v) {
    std::vector<double> us;
    for (const Rate &x : v) us.push_back(x.kernel_cpu_us);
    return median_of(us);
}

// One row of the table filling: round trips a second (and, for one
// pair, the time of one), and the kernel's CPU per round trip.
void table_row(const char *what, const std::vector<Rate> &v, bool one_pair) {
    std::vector<double> per_s;
    for (const Rate &x : v) per_s.push_back(x.per_s);
    double rate = median_of(per_s);
    printf("  %-42s %8s %8s   %s\n", what, rate_median(v).c_str(),
           one_pair && rate > 0 ? fmt(1e6 / rate).c_str() : "", cpu_spread(v).c_str());
}

void print_table_cost(const TableCost &t) {
    printf("\nthe table filling (pinned, %zu alternating rounds)   round trips/s  us each   "
           "kernel CPU per round trip, us\n", t.alone.size());
    table_row("1 pair, 2 bound", t.alone, true);
    table_row("10 senders queued on one receiver", t.queued, false);
    char full[64];
    snprintf(full, sizeof full, "1 pair, %d bound (the others idle, probed)", t.bound_full);
    table_row(full, t.full, true);
    printf("  kernel CPU per liveness pass, %d idle processes bound (every user slot): %s ms\n",
           t.bound_liveness, fmt(t.liveness_ms, "%.3f").c_str());
    printf("  kernel CPU per ordinary bind + unbind, per round: median [min, max] %s ms\n",
           spread(t.bind_ms, "%.3f").c_str());
}

void print_table(const Options &o, const Results &r) {
    printf("\nvek benchmark: %ld cores, %d timed round trips per kind, output of every process to %s\n\n",
           sysconf(_SC_NPROCESSORS_ONLN), o.samples, o.setup.log.empty() ? "/dev/null" : o.setup.log.c_str());
    print_free(r);
    print_pinned(r.pinned);
    if (r.pinned_file.rounds > 0) print_pinned(r.pinned_file);
    print_table_cost(r.table);
    printf("\nthroughput, round trips/s    pairs   vekkernel   forwarder   kernel/forwarder\n");
    for (int i = 0; i < 4; ++i)
        printf("  %26d %11s %11s %12s\n", kPairs[i], fmt(r.tput_kernel[i], "%.0f").c_str(),
               fmt(r.tput_fwd[i], "%.0f").c_str(),
               fmt(r.tput_kernel[i] > 0 && r.tput_fwd[i] > 0 ? r.tput_kernel[i] / r.tput_fwd[i] : -1).c_str());
    print_startup(o, r.startup);
    print_process_work(r.work, o.proc_runs);
    printf("\nvekkernel idle: %s s CPU over %d s = %s %% of one core; peak RSS (VmHWM) %ld KiB\n",
           fmt(r.idle_cpu_s, "%.3f").c_str(), o.idle, fmt(r.idle_pct, "%.3f").c_str(), r.rss_kib);
    print_flood(r.flood);
    print_ipc_floods(r.ipc_floods);
}

// The targets, each in this one place (docs/performance.md gives each its
// reason; the flood's are docs/reliability.md's).
constexpr Target kFreeVsUdp{2.3, true}, kFreeVsForwarder{1.15, true}, kPinnedVsForwarder{1.15, true},
    kPinnedMeanVsForwarder{1.10, true}, kPinnedCpuVsForwarder{1.15, true},
    kPinnedToFile{1.30, true}, kGetpidVsSendrec{1.2, true}, kCpuFullTable{1.05, true}, kCpuQueued{1.05, true},
    kLivenessMs{1.0, true}, kBindMs{0.1, true}, kThroughput{1.0, false}, kIdlePercent{0.5, true},
    kRssMib{8, true}, kStartupMs{2.0, true}, kStartupRatio{2.0, true}, kLoopRatio{2.0, true}, kMakeRatio{1.3, true}, kFloodLostRuns{0, true}, kFloodP99Ms{5.0, true},
    kIpcFloodP99Ms{5.0, true};

double ratio(double num, double den) { return num >= 0 && den > 0 ? num / den : -1; }

// The flood's share of honest client runs that lost a datagram; -1 when
// not measured.
double flood_lost_runs(const Flood &f) {
    if (!f.measured || f.client_runs <= 0) return -1;
    if (!f.nothing_lost && f.bad_runs == 0) return 1;  // lost elsewhere (table, rebind)
    return double(f.bad_runs);
}

// An IPC flood's honest getpid p99: infinite when a call was lost or pm was
// left blocked (a call never answered), -1 when not measured.
double ipc_flood_p99(const IpcFlood &f) {
    if (!f.measured) return -1;
    return f.lost == 0 && f.after_ok ? f.p99_ms : std::numeric_limits<double>::infinity();
}

std::string ipc_flood_row_name(const IpcFlood &f) {
    bool notify = std::string(f.kind) == "notify";
    return "getpid p99 ms, " + std::to_string(f.users) + (notify ? " notifiers" : " users") + " at " +
           std::to_string(f.rate_asked) + "/s";
}

std::vector<SummaryRow> summary_rows(const Options &o, const Results &r) {
    const TableCost &t = r.table;
    bool to_file = !o.setup.log.empty();
    std::vector<SummaryRow> rows = {
        {"sendrec RTT / direct UDP RTT (median, free)", single(ratio(r.rtt[2].median, r.rtt[0].median)), kFreeVsUdp,
         false},
        {"sendrec RTT / forwarder RTT (median, free)", single(ratio(r.rtt[2].median, r.rtt[1].median)),
         kFreeVsForwarder, false},
        {to_file ? "sendrec / forwarder, pinned, output to a file" : "sendrec / forwarder, pinned, /dev/null",
         per_round(r.pinned.raw_ratio), to_file ? kPinnedToFile : kPinnedVsForwarder, true},
        // The medians tie on one CPU (a mode of the scheduler's): the means
        // and the CPU of the process in the middle show what the kernel adds.
        {"  its mean per round (replaces the median's 1.15)", per_round(r.pinned.raw_mean_ratio),
         kPinnedMeanVsForwarder, !to_file},
        {"  kernel / forwarder CPU per round trip, per round", per_round(r.pinned.raw_cpu_ratio),
         kPinnedCpuVsForwarder, !to_file},
    };
    if (r.pinned_file.rounds > 0)
        rows.push_back({"sendrec / forwarder, pinned, output to a file", per_round(r.pinned_file.raw_ratio),
                        kPinnedToFile, true});
    rows.insert(rows.end(), {
        {"getpid / sendrec round trip (pinned)", per_round(r.pinned.getpid_ratio), kGetpidVsSendrec, true},
        {"kernel CPU per request, 90 bound / 2 bound", single(ratio(cpu_median(t.full), cpu_median(t.alone))),
         kCpuFullTable, true},
        {"kernel CPU per request, 10 queued / 1 sender", single(ratio(cpu_median(t.queued), cpu_median(t.alone))),
         kCpuQueued, true},
        {"kernel CPU per liveness pass, full table, ms", single(t.liveness_ms), kLivenessMs, true, "%.3f"},
        {"kernel CPU per bind + unbind, ms", per_round(t.bind_ms), kBindMs, true, "%.3f"},
        {"added start-up of vekrun -q /bin/true, ms", added(r.startup.quiet_added_wall()), kStartupMs, true, "%.3f"},
        {"vekrun -q /bin/true / /bin/true (paired)", paired(r.startup.quiet_ratio()), kStartupRatio, false},
        {"added start-up of vekrun /bin/true, ms", added(r.startup.added_wall()), kStartupMs, false, "%.3f"},
        {"bash loop of 200 /bin/true, vekrun -q / native", paired(r.work.loop.ratio()), kLoopRatio, true},
        {"make -j2 of 81 C files, vekrun -q / native", paired(r.work.make.ratio()), kMakeRatio, false},
        {"kernel / forwarder throughput, 8 pairs", single(ratio(r.tput_kernel[3], r.tput_fwd[3])), kThroughput,
         false},
        {"kernel idle CPU, % of one core", single(r.idle_pct), kIdlePercent, false, "%.3f"},
        {"kernel peak RSS, MiB", single(r.rss_kib >= 0 ? r.rss_kib / 1024.0 : -1), kRssMib, false},
    });
    if (r.flood.secs > 0) {
        std::string rate = std::to_string(r.flood.rate_asked);
        rows.push_back({"honest runs that lost one under " + rate + "/s flood", single(flood_lost_runs(r.flood)),
                        kFloodLostRuns, true, "%.0f"});
        rows.push_back({"honest p99 ms under " + rate + "/s flood",
                        single(r.flood.measured ? r.flood.honest_p99_ms : -1), kFloodP99Ms, true});
    }
    for (const IpcFlood &f : r.ipc_floods)
        rows.push_back({ipc_flood_row_name(f), single(ipc_flood_p99(f)), kIpcFloodP99Ms, true});
    return rows;
}

// --profile: n round trips of one pair, then the kernel ends by SIGTERM
// (a profiler writes its figures then).
int profile(const Options &o) {
    pid_t kernel = start_kernel(o.setup);
    std::vector<int64_t> samples;
    long long cpu = 0, trips = 0;
    bool ok = latency_run(o.setup, kKernel, o.profile, &samples, kernel, &cpu, &trips);
    kill(kernel, SIGTERM);
    reap(kernel, 60000);  // ends by the signal: no exit code to judge
    printf("%d round trips %s: median %.2f us, kernel CPU %.2f us per round trip\n", o.profile,
           ok ? "done" : "FAILED", summarize(samples).median, trips > 0 ? double(cpu) / 1e3 / double(trips) : -1);
    return ok ? 0 : 1;
}

// With output to /dev/null, the pinned rounds once more with every
// process's output to a file, through a kernel of their own.
void measure_to_file(const Options &o, Results *r) {
    if (!o.setup.log.empty()) return;  // the whole run went to a file already
    std::string file = o.data.empty() ? "/tmp/vekbench.log" : o.data + "/vekbench.log";
    fprintf(stderr, "vekbench: pinned latency with output to %s...\n", file.c_str());
    r->pinned_file = pinned_to_file(o.setup, file, o.rounds, o.samples / o.rounds);
    unlink(file.c_str());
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
    r.load.read();
    pid_t kernel = start_kernel(o.setup);
    pid_t pm = start_pm(o.setup);
    fprintf(stderr, "vekbench: latency...\n");
    free_latency(o, &r);
    r.load.read();
    measure_pinned(o, kernel, pm, &r);
    r.load.read();
    fprintf(stderr, "vekbench: throughput...\n");
    measure_throughput(o, &r);
    r.load.read();
    fprintf(stderr, "vekbench: start-up...\n");
    measure_startup(o, &r);
    r.load.read();
    fprintf(stderr, "vekbench: a shell loop and make under vekrun...\n");
    r.work = measure_process_work(o.setup, o.proc_runs);
    r.load.read();
    stop_pid(pm);
    fprintf(stderr, "vekbench: idle for %d s...\n", o.idle);
    measure_idle(o, kernel, &r);
    r.load.read();
    stop_pid(kernel);
    measure_to_file(o, &r);
    r.load.read();
    if (o.flood_secs > 0) {
        fprintf(stderr, "vekbench: flood for %d s...\n", o.flood_secs);
        r.flood = measure_flood(o.setup, o.flood_rate, o.flood_secs);
        // Many users at once on the IPC channel: 17 flooding users at the
        // flood's rate, four notifiers at 25,000/s and sixteen at 6,000/s.
        fprintf(stderr, "vekbench: IPC floods, %d s each...\n", o.flood_secs);
        r.ipc_floods.push_back(measure_ipc_flood(o.setup, "requests", 17, o.flood_rate, o.flood_secs));
        r.ipc_floods.push_back(measure_ipc_flood(o.setup, "notify", 4, 4 * 25000, o.flood_secs));
        r.ipc_floods.push_back(measure_ipc_flood(o.setup, "notify", 16, 16 * 6000, o.flood_secs));
        r.load.read();
    }
    print_table(o, r);
    print_summary(summary_rows(o, r), r.load);
    write_data(o, r);
    return 0;
}
