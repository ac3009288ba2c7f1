// Who waits for whom: each blocked process's state in words, the wait-for
// graph (one edge at most per process: a process blocked sending, or in a
// sendrec, waits for its partner; a receiver from a named source waits for
// that source) and its cycles, the deadlocks. Pure functions over a status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vekstatus_client.h"

namespace vekstatus {

enum class WaitKind { Sending, InSendrec, Reply, Receiving };

// The edge that leaves one process.
struct Wait {
    WaitKind kind;
    int partner_nr;  // process number of the one it waits for
};

// The edge of slot s, or nullopt when it waits for nobody in particular
// (not blocked, or receiving from ANY).
std::optional<Wait> wait_of(const Status &st, const Slot &s);

// "pm(0)"; the name escaped (printable ASCII kept, other bytes as \xNN).
std::string label(const Slot &s);
// The label of the slot that endpoint names, or the endpoint ("ANY").
std::string endpoint_label(const Status &st, int endpoint);

// "receiving from ANY", "sending to pm(0) — 2nd in its queue",
// "waiting for the reply of fs(1)", "running" (in no call).
std::string state_text(const Status &st, const Slot &s);

// Every cycle of the wait-for graph, as process numbers, each starting at
// its lowest process number; cycles in the order of those numbers.
std::vector<std::vector<int>> find_cycles(const Status &st);

// "deadlock: a(9) → b(10) → a(9), each in sendrec to the next".
std::string cycle_text(const Status &st, const std::vector<int> &cycle);

}  // namespace vekstatus
