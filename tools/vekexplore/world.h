// The scenario's processes bound in the kernel's in-process table, and one
// step of one process: its next operation made as a real request and served
// by the kernel's handler, the answers delivered to the processes they are
// for. A state is what the scenario's slots hold and where each script
// stands; the World puts a state into the table and reads one back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "explorer.h"

namespace vekexplore {

// Where a process is, besides its slot.
enum Run : uint8_t { Ready, Blocked, Done, Stopped };

// One process in a state: its script's position and its slot's rendezvous
// fields (the rest of the slot never changes after the bind). Packed: the
// states are stored and hashed as these bytes.
struct __attribute__((packed)) ProcRec {
    uint8_t pc;
    uint8_t run;
    int8_t last;          // whom its latest receive came from (for reply), -1 none
    uint16_t flags;
    int32_t getfrom, sendto;
    int32_t msg_source, msg_type;  // its pending message (the body is always zero)
    int8_t head, next;    // its sender queue and its place in one, as process indexes
    uint16_t pending;     // notifications it holds, one bit per notifier
};

// The loopback port of process i's IPC socket (ipc) or control socket, as
// the kernel records them.
uint16_t proc_port(int i, bool ipc);

// What happened in a step besides the new state.
struct StepNote {
    FindingKind kind;
    std::string text;
};

class World {
public:
    World(const Scenario &s, const Options &o);
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    size_t size() const { return recs_.size(); }
    const std::vector<ProcRec> &recs() const { return recs_; }
    const std::vector<Wire> &setup() const { return setup_; }
    int p_nr(int i) const { return p_nr_[size_t(i)]; }

    // From now on the sequence numbers run on as a process's would (a
    // replayed trace shows them), instead of being put back with each state.
    void keep_sequence_numbers() { real_seq_ = true; }

    // Puts a state into the table (and the scripts' positions).
    void restore(const ProcRec *state);
    // Reads the table back into recs(); false with *why when the table holds
    // what a state cannot (a slot outside the scenario involved, a message
    // body that is not the request's).
    bool capture(std::string *why);
    // Process i makes its next request; notes what went wrong. wire, when
    // given, receives the datagrams. Call capture() after it.
    std::vector<StepNote> step(int i, std::vector<Wire> *wire = nullptr);
    // The table's invariants; empty when they hold.
    std::string broken_invariant() const;
    // The end of a run (no process can step): deadlocks, processes blocked
    // for ever, notifications never received. Restores the state first.
    std::vector<StepNote> judge_end(const ProcRec *state);
    // "waits: in sendrec to b(9)" for a blocked process, as vekps says it.
    std::string wait_text(int i);

    std::string label(int i) const;
    // The kernel's status snapshot of the table as it stands, a blocked
    // sendrec marked as the kernel marks one (its status reads it so).
    std::string status_text();

private:
    void bind_all();
    int proc_of(const sockaddr_in &to) const;
    int proc_of_endpoint(int endpoint) const;
    int index_of_slot(const kproc_t *rp) const;
    void advance(int i);
    void complete(int i, int caller, const vek_msg_t &m, std::vector<StepNote> &notes);
    std::string where(int i) const;  // "'sendrec b' (file:line)"

    const Scenario &s_;
    Options o_;
    std::vector<ProcRec> recs_;
    std::vector<kproc_t *> slot_;
    std::vector<int> p_nr_, endpoint_;
    std::vector<sockaddr_in> ctrl_, ipc_;
    std::vector<Wire> setup_;
    bool real_seq_ = false;
    std::vector<uint32_t> sent_seq_;  // with real_seq_: each one's latest request number
};

}  // namespace vekexplore
