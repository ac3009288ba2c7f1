// What must hold of the kernel's process table after every datagram the
// fuzzer makes it serve: its shape (queues, flags, endpoints) and which
// slots and fields one request may change at all.
#pragma once

#include <array>
#include <netinet/in.h>

#include "kernel.h"

namespace vekfuzz {

using table_t = std::array<kproc_t, NR_SLOTS>;

// A copy of kproc (the caller holds no lock: the harness is single-threaded).
table_t snapshot();

// What the kernel served between two snapshots.
enum class step_t { ctrl, ipc, death, dump };

struct served_t {
    step_t step;
    vek_msg_t req;      // the request as received (ctrl/ipc)
    sockaddr_in from;   // its source
    int slot;           // table index of the slot declared dead (death)
};

// Aborts with a description when kproc violates a rule, given the table
// before the step and what was served.
void check_step(const table_t &before, const served_t &s);

// Aborts when the shape of kproc is broken: pointers, queues, flags,
// endpoints, waiting relations, pending notifications (the kernel's own
// proc_table_sound, which its dispatchers also run in this build).
void check_shape();

}  // namespace vekfuzz
