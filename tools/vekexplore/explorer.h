// The exploration: every interleaving of a scenario's processes, each step a
// real request served by the kernel's own rendezvous handlers on the
// in-process table (kproc), breadth first with the states hashed, so that
// the first trace that reaches a finding is a shortest one. The table's
// invariants are checked after every step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel.h"
#include "scenario.h"

namespace vekexplore {

enum class FindingKind {
    Deadlock,        // a cycle of processes waiting for each other, all others ended
    BlockedForever,  // blocked in a send or sendrec after the others ended or rest
    LostSendNb,      // a sendnb (or reply) found nobody waiting: its message is gone
    PendingNotify,   // a notification never received
    Refused,         // the kernel refused a request: that script stops there
    KernelBug,       // the table's invariants broke, or the kernel answered out of turn
};

const char *kind_word(FindingKind k);

struct Finding {
    FindingKind kind;
    std::string text;        // what was found, in words
    std::vector<int> trace;  // the processes that stepped, in order: a shortest trace
};

// How one request is served: the IPC channel's handler table, or a stand-in
// that wraps it (tests break it on purpose).
using ServeFn = replies_t (*)(ipc_t *);

struct Options {
    bool all = false;                 // every distinct finding, not just the first
    uint64_t max_states = 20'000'000; // give up (incomplete) beyond this many states
    ServeFn serve = serve_ipc_request;
};

struct Result {
    std::vector<Finding> findings;
    uint64_t states = 0;       // distinct states reached
    uint64_t transitions = 0;  // steps taken (each one request served)
    double seconds = 0;
    bool complete = true;      // false: stopped at max_states
};

// Explores s. Uses the kernel's global table (one exploration at a time);
// the kernel's log lines are dropped meanwhile.
Result explore(const Scenario &s, const Options &o = {});

// One datagram of a replayed step, as it went on the wire.
struct Wire {
    bool to_kernel;   // a request, else an answer
    bool ipc;         // IPC channel, else control channel (exit's UNBIND)
    int proc;         // the scenario process at the other end
    vek_msg_t msg;
};

// One step of a trace, replayed: who, which operation, the datagrams, and
// what the stepping process does after it, in words.
struct StepRecord {
    int proc;
    Op op;
    std::vector<Wire> wire;
    std::string after;  // "waits: in sendrec to b(9)", "done", ""
};

// The setup (both halves of each process's bind) and the steps of trace,
// replayed through the handlers as the exploration took them.
struct Replay {
    std::vector<Wire> setup;
    std::vector<StepRecord> steps;
    std::vector<int> p_nr;  // each process's slot
    // The kernel's status snapshot (what its status socket answers) once
    // every process is bound, then after each step: steps.size() + 1.
    std::vector<std::string> status;
};
Replay replay(const Scenario &s, const std::vector<int> &trace, const Options &o = {});

}  // namespace vekexplore
