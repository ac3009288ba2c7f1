// The process-heavy work of the bench: what a fork, an exec and an exit cost
// a whole shell loop or build under the runtime, against the same natively.
#include "process_work.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vekbench {

namespace {

constexpr int kLoopCount = 200;  // /bin/true started by the loop
constexpr int kMakeFiles = 81;   // C files make -j2 compiles
constexpr int kWorkTimeoutMs = 120000;

// A fresh folder under /tmp for the work's files; empty when none.
std::string make_folder() {
    char dir[] = "/tmp/vekbench-proc-XXXXXX";
    return mkdtemp(dir) != nullptr ? dir : "";
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
}

// The loop as bash runs it: no helper process (seq) beside /bin/true.
std::string loop_script() {
    return "i=0\nwhile [ $i -lt " + std::to_string(kLoopCount) + " ]; do /bin/true; i=$((i+1)); done\n";
}

// kMakeFiles one-function C files and a Makefile that compiles each.
bool write_make_tree(const std::string &dir) {
    std::string objects;
    for (int i = 0; i < kMakeFiles; ++i) {
        std::string n = std::to_string(i);
        if (!write_file(dir + "/f" + n + ".c", "int f" + n + "(int x) { return x * " + n + " + 1; }\n"))
            return false;
        objects += " f" + n + ".o";
    }
    return write_file(dir + "/Makefile", "all:" + objects + "\n%.o: %.c\n\tcc -O0 -c $< -o $@\nclean:\n\trm -f *.o\n");
}

// Wall time of one run, ms; -1 when it failed.
double wall_ms(const Setup &s, const std::vector<std::string> &argv) {
    int64_t t0 = now_ns();
    int rc = reap(spawn_program(s, argv), kWorkTimeoutMs);
    return rc == 0 ? double(now_ns() - t0) / 1e6 : -1;
}

// Runs plain and under in pairs, alternating which goes first; before each
// run, prepare (untimed) when given.
void run_pairs(const Setup &s, PairedWork *w, const std::vector<std::string> &plain, int pairs,
               const std::vector<std::string> &prepare = {}) {
    std::vector<std::string> under = {s.bindir + "/vekrun", "-q"};
    under.insert(under.end(), plain.begin(), plain.end());
    auto timed = [&](const std::vector<std::string> &argv) {
        if (!prepare.empty()) wall_ms(s, prepare);
        return wall_ms(s, argv);
    };
    for (int i = -1; i < pairs; ++i) {  // pair -1 warms the page cache up
        double a, b;
        if (i % 2 == 0) {
            a = timed(plain);
            b = timed(under);
        } else {
            b = timed(under);
            a = timed(plain);
        }
        if (i < 0) continue;
        w->plain_ms.push_back(a);
        w->under_ms.push_back(b);
    }
}

bool runnable(const char *path) { return access(path, X_OK) == 0; }

}  // namespace

ProcessWork measure_process_work(const Setup &s, int pairs) {
    ProcessWork w;
    w.loop.what = "bash loop starting /bin/true " + std::to_string(kLoopCount) + " times";
    w.make.what = "make -j2 of " + std::to_string(kMakeFiles) + " small C files";
    std::string dir = make_folder();
    if (dir.empty() || !runnable((s.bindir + "/vekrun").c_str())) return w;
    std::string loop = dir + "/loop.sh";
    if (runnable("/bin/bash") && write_file(loop, loop_script())) run_pairs(s, &w.loop, {"/bin/bash", loop}, pairs);
    std::string tree = dir + "/make";
    if (runnable("/usr/bin/make") && runnable("/usr/bin/cc") && mkdir(tree.c_str(), 0755) == 0 &&
        write_make_tree(tree))
        run_pairs(s, &w.make, {"/usr/bin/make", "-s", "-j2", "-C", tree}, pairs,
                  {"/usr/bin/make", "-s", "-C", tree, "clean"});
    std::string remove = "rm -rf '" + dir + "'";
    if (system(remove.c_str()) != 0) fprintf(stderr, "vekbench: could not remove %s\n", dir.c_str());
    return w;
}

namespace {

void print_work(const PairedWork &w) {
    if (w.plain_ms.empty()) {
        printf("  %-44s not measured (bash, make or cc missing)\n", w.what.c_str());
        return;
    }
    PairedDiff r = w.ratio(), d = w.added_ms();
    printf("  %-44s %9.1f %9.1f %8.3f [%.3f, %.3f]  +%.1f ms\n", w.what.c_str(), median_of(w.plain_ms),
           median_of(w.under_ms), r.median, r.lo, r.hi, d.median);
}

}  // namespace

void print_process_work(const ProcessWork &w, int pairs) {
    printf("\nprocess-heavy work, %d paired runs (alternating order), wall ms   native  vekrun -q"
           "   ratio [95 %% interval]  added\n", pairs);
    print_work(w.loop);
    print_work(w.make);
    printf("    (kernel and vekpm up; every process under vekrun -q is a bound MINIX process: each\n"
           "    fork asks pm, each child binds with its container thread, each exec and exit unbinds)\n");
}

}  // namespace vekbench
