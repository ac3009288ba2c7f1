// Breadth first over the states: each state is expanded by letting every
// process that can make a request make it; a state already seen is not
// expanded again. The states are stored one after another in the order they
// are found (which is the breadth-first queue itself), with the state each
// was reached from and the process that stepped, so a finding's trace is
// read back from its parents.
#include "explorer.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string_view>

#include "world.h"

namespace vekexplore {

namespace {

// The states found so far, each stateSize bytes, and a hash index over them.
class StateStore {
public:
    explicit StateStore(size_t state_size) : size_(state_size), index_(1u << 16, 0) {}

    size_t count() const { return parent_.size(); }
    const ProcRec *at(size_t i) const
    {
        return reinterpret_cast<const ProcRec *>(bytes_.data() + i * size_);
    }
    uint32_t parent(size_t i) const { return parent_[i]; }
    int via(size_t i) const { return via_[i]; }

    // Adds the state unless it is known; true when it was new.
    bool insert(const ProcRec *state, uint32_t parent, int via)
    {
        std::string_view key(reinterpret_cast<const char *>(state), size_);
        uint64_t hash = std::hash<std::string_view>{}(key);
        size_t mask = index_.size() - 1;
        for (size_t h = hash & mask;; h = (h + 1) & mask) {
            uint64_t e = index_[h];
            if (e == 0)
                break;
            // The hash's high half first: most other states differ there,
            // and reading theirs would cost a cache miss each.
            if ((e >> 32) == (hash >> 32) &&
                std::memcmp(at(uint32_t(e) - 1), state, size_) == 0)
                return false;
        }
        bytes_.insert(bytes_.end(), key.begin(), key.end());
        parent_.push_back(parent);
        via_.push_back(uint8_t(via));
        place(hash, uint32_t(count()));
        if (count() * 2 > index_.size())
            grow();
        return true;
    }

    // The processes that stepped from the first state to state i.
    std::vector<int> path(size_t i) const
    {
        std::vector<int> steps;
        for (; parent_[i] != kNone; i = parent_[i])
            steps.insert(steps.begin(), via_[i]);
        return steps;
    }

    static constexpr uint32_t kNone = UINT32_MAX;

private:
    void place(uint64_t hash, uint32_t entry)
    {
        size_t mask = index_.size() - 1;
        size_t h = hash & mask;
        while (index_[h] != 0)
            h = (h + 1) & mask;
        index_[h] = (hash >> 32 << 32) | entry;
    }

    void grow()
    {
        index_.assign(index_.size() * 2, 0);
        for (uint32_t e = 1; e <= count(); e++)
            place(std::hash<std::string_view>{}(
                      std::string_view(reinterpret_cast<const char *>(at(e - 1)), size_)),
                  e);
    }

    size_t size_;
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> parent_;
    std::vector<uint8_t> via_;
    // Each entry: the state's hash, high half, over its number + 1; 0 = empty.
    std::vector<uint64_t> index_;
};

// The findings so far, one per distinct kind and text (the first found,
// whose trace is a shortest one).
class Findings {
public:
    explicit Findings(bool all) : all_(all) {}

    // Adds a finding; true when the exploration should stop now.
    bool add(FindingKind k, const std::string &text, std::vector<int> trace)
    {
        std::string key = std::string(kind_word(k)) + ": " + text;
        if (!seen_.emplace(key, list.size()).second)
            return false;
        list.push_back(Finding{k, text, std::move(trace)});
        return !all_;
    }

    std::vector<Finding> list;

private:
    bool all_;
    std::map<std::string, size_t> seen_;
};

}  // namespace

const char *kind_word(FindingKind k)
{
    switch (k) {
    case FindingKind::Deadlock: return "deadlock";
    case FindingKind::BlockedForever: return "blocked for ever";
    case FindingKind::LostSendNb: return "message lost";
    case FindingKind::PendingNotify: return "notification never received";
    case FindingKind::Refused: return "request refused";
    case FindingKind::KernelBug: return "kernel bug";
    }
    return "?";
}

Result explore(const Scenario &s, const Options &o)
{
    auto t0 = std::chrono::steady_clock::now();
    World w(s, o);
    const size_t n = w.size();
    StateStore store(n * sizeof(ProcRec));
    store.insert(w.recs().data(), StateStore::kNone, 0);
    Findings found(o.all);
    Result res;
    std::vector<ProcRec> cur(n);
    bool stop = false;
    for (size_t idx = 0; idx < store.count() && !stop; idx++) {
        std::memcpy(cur.data(), store.at(idx), n * sizeof(ProcRec));
        auto trace_to = [&](int step) {
            std::vector<int> t = store.path(idx);
            if (step >= 0)
                t.push_back(step);
            return t;
        };
        bool any_ready = false;
        for (size_t i = 0; i < n && !stop; i++) {
            if (cur[i].run != Ready)
                continue;
            any_ready = true;
            w.restore(cur.data());
            std::vector<StepNote> notes = w.step(int(i));
            res.transitions++;
            std::string why = w.broken_invariant();
            if (!why.empty()) {
                stop = found.add(FindingKind::KernelBug,
                                 "the process table's invariants broke (a kernel bug): " + why,
                                 trace_to(int(i)));
                continue;
            }
            bool bug = !w.capture(&why);
            if (bug)
                notes.push_back({FindingKind::KernelBug, why});
            for (size_t k = 0; k < notes.size() && !stop; k++) {
                bug = bug || notes[k].kind == FindingKind::KernelBug;
                stop = found.add(notes[k].kind, notes[k].text, trace_to(int(i)));
            }
            if (!bug)
                store.insert(w.recs().data(), uint32_t(idx), int(i));
        }
        if (!any_ready)
            for (const StepNote &note : w.judge_end(cur.data()))
                if (!stop)
                    stop = found.add(note.kind, note.text, trace_to(-1));
        if (store.count() >= o.max_states && idx + 1 < store.count()) {
            res.complete = false;
            break;
        }
    }
    res.states = store.count();
    res.findings = std::move(found.list);
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return res;
}

Replay replay(const Scenario &s, const std::vector<int> &trace, const Options &o)
{
    World w(s, o);
    w.keep_sequence_numbers();
    Replay r;
    r.setup = w.setup();
    for (size_t i = 0; i < w.size(); i++)
        r.p_nr.push_back(w.p_nr(int(i)));
    std::vector<ProcRec> cur = w.recs();
    r.status.push_back(w.status_text());
    for (int p : trace) {
        w.restore(cur.data());
        StepRecord rec{p, s.procs[size_t(p)].ops[cur[size_t(p)].pc], {}, ""};
        w.step(p, &rec.wire);
        std::string why;
        w.capture(&why);
        switch (w.recs()[size_t(p)].run) {
        case Blocked: rec.after = "waits: " + w.wait_text(p); break;
        case Done: rec.after = "has ended"; break;
        case Stopped: rec.after = "stops: its request was refused"; break;
        default: break;
        }
        cur = w.recs();
        r.status.push_back(w.status_text());
        r.steps.push_back(std::move(rec));
    }
    return r;
}

}  // namespace vekexplore
