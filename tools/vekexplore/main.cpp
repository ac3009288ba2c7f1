// vekexplore: every interleaving of a scenario's processes through the
// kernel's own rendezvous handlers; deadlocks, lost messages and refused
// requests reported with a shortest trace.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "explorer.h"
#include "report.h"

using namespace vekexplore;

namespace {

constexpr const char *kUsage =
    "usage: vekexplore [--all] [--max-states N] FILE\n"
    "Runs every interleaving of the processes that FILE describes through the\n"
    "kernel's own rendezvous handlers and reports deadlocks, processes blocked for\n"
    "ever, lost sendnb messages, notifications never received, refused requests and\n"
    "broken table invariants, each with a shortest trace and a Mermaid diagram.\n"
    "  --all           every distinct finding, not only the first\n"
    "  --max-states N  give up after N states (default 20000000)\n"
    "Exit status: 0 clean, 3 something found, 2 bad file or usage, 1 incomplete.\n";

// Returns the exit status itself, so main can report a bad argument and leave in one return
// statement.
int usage_error(const std::string &what)
{
    std::fprintf(stderr, "vekexplore: %s (try 'vekexplore --help')\n", what.c_str());
    return 2;
}

// A finding holds only process numbers, so replay steps them again in a new World to get the
// datagrams back. o has to be the options explore ran with: another serve function could answer
// differently, and the trace would no longer lead to the finding.
void print_finding(const Scenario &s, const Finding &f, int n, const Options &o)
{
    std::printf("\nfinding %d: %s: %s\n", n, kind_word(f.kind), f.text.c_str());
    Replay r = replay(s, f.trace, o);
    std::printf("shortest trace (%zu step%s):\n%s", f.trace.size(), f.trace.size() == 1 ? "" : "s",
                trace_text(s, r).c_str());
    if (!f.trace.empty())
        std::printf("sequence diagram:\n```mermaid\n%s```\nstep by step in the browser: vek web --explore %s%s\n",
                    trace_mermaid(r).c_str(), s.file.c_str(),
                    n == 1 ? "" : (" --finding " + std::to_string(n)).c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::string file;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--max-states") {
            // The value is the next argument: i moves onto it here, and the loop's own step then
            // passes it.
            if (++i == argc)
                return usage_error("--max-states needs a number");
            // from_chars stops at the first character that is no digit, so "20k" reads as 20 with
            // end on the k and is refused by the test for the terminator. An empty value, a minus
            // sign and a number too large for 64 bits come back as an error in ec.
            auto [end, ec] = std::from_chars(argv[i], argv[i] + std::strlen(argv[i]), o.max_states);
            if (ec != std::errc() || *end != '\0' || o.max_states == 0)
                return usage_error(std::string("--max-states needs a positive number, not '") + argv[i] + "'");
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option '" + a + "'");
        } else if (!file.empty()) {
            return usage_error("one FILE only, not also '" + a + "'");
        } else {
            // A lone "-" also lands here and is opened as a file of that name, not as standard
            // input.
            file = a;
        }
    }
    if (file.empty())
        return usage_error("needs a scenario FILE");
    Scenario s;
    std::string error;
    if (!load_scenario(file, &s, &error)) {
        std::fprintf(stderr, "vekexplore: %s\n", error.c_str());
        return 2;
    }
    // World throws when the kernel refuses a bind or its status does not parse; that ends in
    // status 1, apart from the 2 of a bad file.
    try {
        std::string names;
        for (const Process &p : s.procs)
            names += (names.empty() ? "" : ", ") + p.name;
        std::printf("vekexplore: %s: %zu processes (%s)\n", file.c_str(), s.procs.size(), names.c_str());
        Result res = explore(s, o);
        int n = 0;
        // Replaying has to wait until explore has returned, because both put their processes in
        // the same global table.
        for (const Finding &f : res.findings)
            print_finding(s, f, ++n, o);
        std::printf("\n%s%llu states, %llu transitions explored in %.3f s\n",
                    res.complete ? "" : "INCOMPLETE (--max-states reached): ",
                    static_cast<unsigned long long>(res.states),
                    static_cast<unsigned long long>(res.transitions), res.seconds);
        // Findings outrank an incomplete run: with both, the status is 3, not 1.
        if (!res.findings.empty()) {
            std::printf("%d finding%s%s\n", n, n == 1 ? "" : "s",
                        o.all ? "" : " (the first found; --all lists every one)");
            return 3;
        }
        std::printf(res.complete ? "clean: no deadlock, no lost message, no refused request\n"
                                 : "nothing found so far, but not every state was explored\n");
        return res.complete ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vekexplore: %s\n", e.what());
        return 1;
    }
}
