// States in words, the wait-for graph and its cycles.
#include "vekwaitfor.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "vek/vekminix.h"

namespace vekstatus {

namespace {

// "1st", "2nd", "3rd", "4th", "11th", "21st".
std::string ordinal(int n)
{
    const char *suffix = "th";
    // The teens keep "th" even past a hundred: 111 % 100 is 11, so "111th", while 21 falls through
    // to "21st".
    if (n % 100 < 11 || n % 100 > 13) {
        if (n % 10 == 1) suffix = "st";
        else if (n % 10 == 2) suffix = "nd";
        else if (n % 10 == 3) suffix = "rd";
    }
    return std::to_string(n) + suffix;
}

// The phrase of an edge, as in "a in sendrec to b".
const char *phrase(WaitKind k)
{
    switch (k) {
    case WaitKind::Sending: return "sending to";
    case WaitKind::InSendrec: return "in sendrec to";
    case WaitKind::Reply: return "waiting for the reply of";
    case WaitKind::Receiving: return "receiving from";
    }
    return "";
}

// " — 2nd in its queue": where s stands in the queue of the slot it sends to.
std::string queue_place(const Status &st, const Slot &s)
{
    const Slot *dst = st.by_endpoint(s.sendto);
    if (dst == nullptr)
        return "";
    // The queue holds process numbers, not endpoints, so the match is on s.nr; index 0 is the
    // oldest sender, "1st".
    for (size_t i = 0; i < dst->senders.size(); i++)
        if (dst->senders[i] == s.nr)
            return " — " + ordinal(int(i) + 1) + " in its queue";
    return "";
}

}  // namespace

std::optional<Wait> wait_of(const Status &st, const Slot &s)
{
    const Slot *partner = nullptr;
    WaitKind kind{};
    // Sending is tested first because a sendrec still in its send half has both flags (4 + 8 =
    // 12): it waits on sendto, and getfrom does not count yet.
    if (s.flags & VEK_SENDING) {
        partner = st.by_endpoint(s.sendto);
        kind = (s.flags & VEK_RECEIVING) ? WaitKind::InSendrec : WaitKind::Sending;
    } else if ((s.flags & VEK_RECEIVING) && s.getfrom != ANY) {
        partner = st.by_endpoint(s.getfrom);
        kind = s.sendrec ? WaitKind::Reply : WaitKind::Receiving;
    }
    // Also reached when the endpoint names no slot of this snapshot, so an edge always ends at a
    // known process.
    if (partner == nullptr)
        return std::nullopt;
    return Wait{kind, partner->nr};
}

std::string label(const Slot &s)
{
    std::string out;
    // Unsigned, so that a byte such as 0xe9 prints as two hex digits and fits hex with its zero
    // byte.
    for (unsigned char c : s.name) {
        // Space and backslash are escaped too: a literal backslash in a name cannot pass for an
        // escape.
        if (c >= 0x21 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out + "(" + std::to_string(s.nr) + ")";
}

std::string endpoint_label(const Status &st, int endpoint)
{
    if (endpoint == ANY)
        return "ANY";
    if (endpoint == NONE)
        return "NONE";
    const Slot *s = st.by_endpoint(endpoint);
    return s ? label(*s) : std::to_string(endpoint);
}

std::string state_text(const Status &st, const Slot &s)
{
    // The flags are tested in the same order as in wait_of, so the words and the edge agree.
    if (s.flags & VEK_SENDING) {
        const char *what = (s.flags & VEK_RECEIVING) ? "in sendrec to " : "sending to ";
        return what + endpoint_label(st, s.sendto) + queue_place(st, s);
    }
    if (s.flags & VEK_RECEIVING) {
        if (s.sendrec && s.getfrom != ANY)
            return "waiting for the reply of " + endpoint_label(st, s.getfrom);
        return "receiving from " + endpoint_label(st, s.getfrom);
    }
    return "running";
}

std::vector<std::vector<int>> find_cycles(const Status &st)
{
    std::map<int, int> next;  // the one edge out of each process
    for (const Slot &s : st.slots)
        if (auto w = wait_of(st, s))
            next[s.nr] = w->partner_nr;
    std::vector<std::vector<int>> cycles;
    std::set<int> done;  // processes whose walk has ended
    for (const Slot &s : st.slots) {
        std::vector<int> path;
        std::map<int, size_t> at;  // position of each process on this walk
        int p = s.nr;
        // With one edge out of each process a plain walk suffices. It stops at a process of an
        // earlier walk (any cycle there is already recorded), at one of this walk, or at one that
        // waits for nobody.
        while (!done.count(p) && !at.count(p) && next.count(p)) {
            at[p] = path.size();
            path.push_back(p);
            p = next[p];
        }
        // With 5 → 9 → 10 → 9 the path is 5, 9, 10 and at[9] is 1, so the cycle is 9, 10; 5 only
        // leads into it.
        if (at.count(p)) {  // the walk came back to itself: a new cycle
            std::vector<int> cycle(path.begin() + long(at[p]), path.end());
            auto lowest = std::min_element(cycle.begin(), cycle.end());
            // Rotated, not sorted: neighbours must stay in waiting order for cycle_text.
            std::rotate(cycle.begin(), lowest, cycle.end());
            cycles.push_back(cycle);
        }
        done.insert(path.begin(), path.end());
        done.insert(p);
    }
    std::sort(cycles.begin(), cycles.end());
    return cycles;
}

// The cycle must be non-empty and come from find_cycles on this same st, since slots and edges are
// dereferenced unchecked.
std::string cycle_text(const Status &st, const std::vector<int> &cycle)
{
    std::string chain, each;
    std::set<WaitKind> kinds;
    for (size_t i = 0; i < cycle.size(); i++) {
        const Slot *s = st.by_nr(cycle[i]);
        // The modulo pairs the last process with the first.
        const Slot *to = st.by_nr(cycle[(i + 1) % cycle.size()]);
        std::optional<Wait> w = wait_of(st, *s);
        chain += label(*s) + " → ";
        kinds.insert(w->kind);
        each += std::string(i ? ", " : "") + label(*s) + " " + phrase(w->kind) + " " + label(*to);
    }
    chain += label(*st.by_nr(cycle.front()));
    // One shared kind allows the short form; mixed kinds spell out every edge, as in "a(9) sending
    // to b(10), b(10) waiting for the reply of a(9)".
    if (kinds.size() == 1)
        return "deadlock: " + chain + ", each " + phrase(*kinds.begin()) + " the next";
    return "deadlock: " + chain + ": " + each;
}

}  // namespace vekstatus
