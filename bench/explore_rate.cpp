// vekbench_explore: how fast vekexplore runs the kernel's handlers. A
// scenario of 5 processes with 6 steps each, explored whole (every state):
// transitions a second, median of 3 runs, against 100,000; and
// each shipped example as `vek explore` runs it, against a second.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "explorer.h"
#include "scenario.h"

using namespace vekexplore;

namespace {

// A server and four clients, six operations each: each client asks the
// server three times (a sendrec), notifies the next client and takes a
// notification between; the server answers whoever asks. Blocking, sender
// queues and pending notifications all occur, in many orders; the scenario
// is clean.
std::string bench_scenario()
{
    std::string text = "process srv\n";
    for (int k = 0; k < 3; k++)
        text += "  receive ANY\n  reply m_type=2\n";
    text += "  loop\n";
    for (int i = 0; i < 4; i++)
        text += "process c" + std::to_string(i) + "\n" +
                "  sendrec srv m_type=1\n" +
                "  notify c" + std::to_string((i + 1) % 4) + "\n" +
                "  sendrec srv m_type=1\n" +
                "  receive ANY\n" +
                "  sendrec srv m_type=1\n" +
                "  exit\n";
    return text;
}

double cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void line(const char *what, double v, const char *unit, bool at_most, double target)
{
    bool met = at_most ? v <= target : v >= target;
    std::printf("  %-44s %12.3f %-4s %s %-9g %s\n", what, v, unit, at_most ? "<=" : ">=", target,
                met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char **argv)
{
    std::string examples = argc > 1 ? argv[1] : "examples/explore";
    Scenario bench;
    std::string error;
    if (!parse_scenario(bench_scenario(), "bench", &bench, &error)) {
        std::fprintf(stderr, "vekbench_explore: %s\n", error.c_str());
        return 1;
    }
    std::vector<double> rates, cpu_rates;
    Result r;
    for (int run = 0; run < 3; run++) {
        double c0 = cpu_seconds();
        r = explore(bench, Options{.all = true});
        double c1 = cpu_seconds();
        rates.push_back(double(r.transitions) / r.seconds);
        cpu_rates.push_back(double(r.transitions) / (c1 - c0));
    }
    std::sort(rates.begin(), rates.end());
    std::sort(cpu_rates.begin(), cpu_rates.end());
    std::printf("\nvekexplore: 5 processes x 6 steps, explored whole (%llu states, %llu transitions, "
                "%zu findings), median of 3 runs\n",
                static_cast<unsigned long long>(r.states),
                static_cast<unsigned long long>(r.transitions), r.findings.size());
    line("transitions a second (wall clock)", rates[1], "/s", false, 100000);
    std::printf("  %-44s %12.3f /s   (no target: the rate of the CPU time alone)\n",
                "transitions a second of CPU time", cpu_rates[1]);
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(examples))
        files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        Scenario s;
        if (!load_scenario(f, &s, &error)) {
            std::fprintf(stderr, "vekbench_explore: %s\n", error.c_str());
            return 1;
        }
        Result e = explore(s);
        std::string what = "example " + std::filesystem::path(f).filename().string() + ", s";
        line(what.c_str(), e.seconds, "s", true, 1.0);
    }
    return 0;
}
