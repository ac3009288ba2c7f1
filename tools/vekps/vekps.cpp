// vekps: the running kernel's process table as a person reads it, from the
// kernel's status socket, and every deadlock in it named. Exit status 3
// when there is one, so that scripts can wait for it.
#include <cstdio>
#include <cstring>
#include <string>

#include "rs_services.h"
#include "vekstatus_client.h"
#include "vekwaitfor.h"
#include "vek/vekproto.h"

using namespace vekstatus;

namespace {

constexpr int kDeadlock = 3;

constexpr const char *kUsage =
    "usage: vekps\n"
    "The running kernel's process table: each bound process's name, Linux pid,\n"
    "slot, endpoint and generation, state in words, its queue of blocked senders,\n"
    "pending notifications, the time since it was last heard and its liveness\n"
    "counters; then, when vekrs runs, its services (pid, state, restarts, last end);\n"
    "then every deadlock (a cycle of processes each waiting for the next).\n"
    "Only the kernel's user and root may read it. Exit status: 0, 3 when a deadlock\n"
    "exists, 1 when no kernel answered, 2 on a usage error.\n";

// "a(9),b(10)" for a list of process numbers, "-" for none.
std::string labels(const Status &st, const std::vector<int> &nrs)
{
    // A number with no bound slot in the snapshot still shows, as its number alone: 9 bound as a
    // and 12 unbound give "a(9),(12)".
    std::string out;
    for (int nr : nrs) {
        const Slot *s = st.by_nr(nr);
        out += (out.empty() ? "" : ",") + (s ? label(*s) : "(" + std::to_string(nr) + ")");
    }
    return out.empty() ? "-" : out;
}

// Milliseconds to one decimal, with no switch to minutes: 1260 gives "1.3s", 90000 gives "90.0s".
std::string seconds(long long ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fs", double(ms) / 1000.0);
    return buf;
}

// The heading's widths and the row's must stay equal, column by column, or the table shifts.
// Numbers in QUEUE and NOTIFY are looked up in the same snapshot, so a name there agrees with its
// own row.
void print_table(const Status &st)
{
    std::printf("vekkernel pid %d (uid %u): %zu processes bound\n", st.kpid, st.uid, st.slots.size());
    std::printf("%-12s %7s %4s %8s %3s %7s %5s %4s  %-14s %-14s %s\n", "NAME", "PID", "SLOT",
                "ENDPOINT", "GEN", "HEARD", "HELLO", "DEAD", "QUEUE", "NOTIFY", "STATE");
    for (const Slot &s : st.slots) {
        std::string name = label(s);
        // The label ends in the number, which has a column of its own here. Cutting at the last
        // parenthesis, not the first, keeps a name that contains one: "a(b(9)" becomes "a(b".
        name.erase(name.rfind('('));
        std::printf("%-12s %7d %4d %8d %3d %7s %5lu %4lu  %-14s %-14s %s\n", name.c_str(), s.lpid,
                    s.nr, s.endpoint, vek_endpoint_gen(s.endpoint), seconds(s.heard_ms).c_str(),
                    s.hello, s.dead, labels(st, s.senders).c_str(),
                    labels(st, s.pending).c_str(), state_text(st, s).c_str());
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "vekps: unexpected argument '%s' (try 'vekps --help')\n", argv[1]);
        return 2;
    }
    std::string why;
    // One snapshot serves the table and the cycle search, so the two cannot disagree. It is read
    // before rs is asked, which binds a short-lived process of its own: that process is therefore
    // not among the rows.
    std::optional<Status> st = read_status(&why);
    if (!st) {
        std::fprintf(stderr, "vekps: %s\n", why.c_str());
        return 1;
    }
    print_table(*st);
    print_rs_services(*st);
    std::vector<std::vector<int>> cycles = find_cycles(*st);
    for (const std::vector<int> &c : cycles)
        std::printf("%s\n", cycle_text(*st, c).c_str());
    // The status depends on the cycles alone; an rs that does not answer leaves it at 0 or 3.
    return cycles.empty() ? 0 : kDeadlock;
}
