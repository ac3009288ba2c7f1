// The page's data as JSON.
#include "webstate.h"

#include <cstdio>
#include <set>

#include "vekwaitfor.h"
#include "vek/vekproto.h"

namespace vekweb {

namespace {

// The kind of a state, for its colour on the page.
const char *state_kind(const vekstatus::Status &st, const vekstatus::Slot &s)
{
    // No wait but some flag set counts as receiving; only a slot with no flags at all is running.
    std::optional<vekstatus::Wait> w = vekstatus::wait_of(st, s);
    if (!w)
        return s.flags == 0 ? "running" : "receiving";
    switch (w->kind) {
    case vekstatus::WaitKind::Sending: return "sending";
    case vekstatus::WaitKind::InSendrec: return "sendrec";
    case vekstatus::WaitKind::Reply: return "reply";
    case vekstatus::WaitKind::Receiving: return "receiving";
    }
    return "running";
}

// A process number that has no slot in the table is shown as the bare number, so the list keeps
// its length and order.
std::string label_list(const vekstatus::Status &st, const std::vector<int> &nrs)
{
    std::string out = "[";
    for (size_t i = 0; i < nrs.size(); i++) {
        const vekstatus::Slot *s = st.by_nr(nrs[i]);
        out += (i ? "," : "") + json_string(s ? vekstatus::label(*s) : std::to_string(nrs[i]));
    }
    return out + "]";
}

std::string proc_json(const vekstatus::Status &st, const vekstatus::Slot &s, bool in_cycle)
{
    std::optional<vekstatus::Wait> w = vekstatus::wait_of(st, s);
    char nums[256];
    // The text ends in an open "waits": key, which the return statement completes with the
    // partner's number or null. heard_ms becomes seconds with one decimal: 2340 gives 2.3.
    std::snprintf(nums, sizeof nums,
                  "\"pid\":%d,\"nr\":%d,\"endpoint\":%d,\"gen\":%d,\"heard\":%.1f,\"hello\":%lu,"
                  "\"dead\":%lu,\"cycle\":%s,\"waits\":",
                  s.lpid, s.nr, s.endpoint, vek_endpoint_gen(s.endpoint), double(s.heard_ms) / 1000.0,
                  s.hello, s.dead, in_cycle ? "true" : "false");
    // The name is the label up to its last parenthesis, x(5) giving x. The label must contain one:
    // erase throws when rfind finds nothing.
    std::string name = vekstatus::label(s);
    name.erase(name.rfind('('));
    return "{\"name\":" + json_string(name) + ",\"label\":" + json_string(vekstatus::label(s)) +
           "," + nums + (w ? std::to_string(w->partner_nr) : "null") +
           ",\"state\":" + json_string(vekstatus::state_text(st, s)) +
           ",\"kind\":" + json_string(state_kind(st, s)) +
           ",\"queue\":" + label_list(st, s.senders) + ",\"pending\":" + label_list(st, s.pending) + "}";
}

}  // namespace

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    // As unsigned char, bytes from 0x80 up are not negative and so do not pass for control
    // characters; they are copied unchanged, which keeps UTF-8 text whole.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string status_json(const std::optional<vekstatus::Status> &st, const std::string &why)
{
    if (!st)
        return "{\"error\":" + json_string(why) + "}";
    // The cycles are found once and used twice: their members, gathered in one set, mark the
    // table's rows, and each cycle is also written out as text. Cycles {1,2} and {4,5} mark rows
    // 1, 2, 4 and 5.
    std::vector<std::vector<int>> cycles = vekstatus::find_cycles(*st);
    std::set<int> cyclic;
    for (const std::vector<int> &c : cycles)
        cyclic.insert(c.begin(), c.end());
    std::string out = "{\"kpid\":" + std::to_string(st->kpid) + ",\"uid\":" + std::to_string(st->uid) +
                      ",\"procs\":[";
    for (size_t i = 0; i < st->slots.size(); i++)
        out += (i ? "," : "") + proc_json(*st, st->slots[i], cyclic.count(st->slots[i].nr) > 0);
    out += "],\"cycles\":[";
    for (size_t i = 0; i < cycles.size(); i++)
        out += (i ? "," : "") + json_string(vekstatus::cycle_text(*st, cycles[i]));
    return out + "]}";
}

void Flow::add(const vektrace::Event &e)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Hidden messages are dropped before they are stored, so they never push a visible one out of
    // the kKept places.
    if (hidden(e))
        return;
    events_.push_back(e);
    if (events_.size() > kKept)
        events_.pop_front();
}

// This affects only messages added from now on; those already stored stay, so the name has to be
// set before the first add to hide everything. An empty name hides nothing.
void Flow::hide_process(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hidden_ = name;
}

// Called from add with mutex_ held; it must not lock it again, as the mutex is not recursive.
bool Flow::hidden(const vektrace::Event &e) const
{
    if (hidden_.empty())
        return false;
    // The process is given with its parenthesis, the parties by bare name. Including the "(" in
    // the prefix makes rs match rs(5) but not rsx(5).
    if (e.process.rfind(hidden_ + "(", 0) == 0)
        return true;
    for (const vektrace::Party &p : e.parties)
        if (p.name == hidden_)
            return true;
    return false;
}

void Flow::set_unavailable(const std::string &why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unavailable_ = why;
}

void Flow::set_since(double when)
{
    std::lock_guard<std::mutex> lock(mutex_);
    since_ = when;
}

// Marks have their own queue and limit, so a burst of messages cannot push out a restart or a
// change of kernel. They stay in the order of the calls and are not sorted by time.
void Flow::mark(double when, const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    marks_.emplace_back(when, text);
    if (marks_.size() > kMarksKept)
        marks_.pop_front();
}

// A name already known for an endpoint is kept; the table only fills gaps. state() hands out the
// same map without locking, so a thread using it while this may run must hold mutex().
void Flow::learn_names(const vekstatus::Status &st)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const vekstatus::Slot &s : st.slots)
        if (!state_.names.count(s.endpoint))
            state_.names[s.endpoint] = s.name;
}

std::string Flow::json() const
{
    // One lock over the whole text keeps events and marks from the same moment; add and mark wait
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    char since[32] = "null";
    // Zero stands for a capture start that was never set, and stays null.
    if (since_ > 0)
        std::snprintf(since, sizeof since, "%.3f", since_);
    std::string out = "{\"note\":" + json_string(unavailable_) + ",\"since\":" + since + ",\"events\":[";
    bool first = true;
    for (const vektrace::Event &e : events_) {
        char t[80];
        // The buffer holds two values and the key between them: it is placed right after "t": and
        // brings "when" along.
        std::snprintf(t, sizeof t, "%.6f,\"when\":%.6f", e.time, e.when);
        // An event without a process shows as "?", and one without a key uses the process text as
        // its key, so neither field is ever empty.
        std::string process = e.process.empty() ? "?" : e.process;
        out += std::string(first ? "" : ",") + "{\"t\":" + t + ",\"process\":" +
               json_string(process) + ",\"key\":" + json_string(e.key.empty() ? process : e.key) +
               ",\"to_kernel\":" + (e.to_kernel ? "true" : "false") + ",\"ipc\":" + (e.ipc ? "true" : "false") +
               ",\"text\":" + json_string(e.text) + ",\"error\":" + (e.error ? "true" : "false") + "}";
        first = false;
    }
    out += "],\"marks\":[";
    for (size_t i = 0; i < marks_.size(); i++) {
        char when[32];
        std::snprintf(when, sizeof when, "%.3f", marks_[i].first);
        out += std::string(i ? "," : "") + "{\"when\":" + when + ",\"text\":" + json_string(marks_[i].second) + "}";
    }
    return out + "]}";
}

}  // namespace vekweb
