// What the live page shows, as JSON: the table of vekps with each state's
// kind (for its colour), the wait-for graph's edges with cycles marked, and
// the last messages seen on the wire. Pure functions, tested without a
// server or a browser.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "vekflow.h"
#include "vekstatus_client.h"

namespace vekweb {

// The string as a JSON string literal, quotes included.
std::string json_string(const std::string &s);

// The table, the graph and the cycles of st; or only {"error": why} when
// there is no status.
std::string status_json(const std::optional<vekstatus::Status> &st, const std::string &why);

// The last messages, for the sequence diagram: kept by the capture thread,
// read by the page's updates. Between them, marks where one kernel ended and
// the next began: the kernel keeps no history, so the diagram holds only what
// was seen since the capture began.
class Flow {
public:
    static constexpr size_t kKept = 100;
    static constexpr size_t kMarksKept = 8;
    void add(const vektrace::Event &e);
    // Why nothing is captured (no permission, no libpcap), shown instead.
    void set_unavailable(const std::string &why);
    // When the capture began (seconds since the epoch).
    void set_since(double when);
    // A line across the diagram at a time: a kernel ended, another began.
    void mark(double when, const std::string &text);
    // Leaves out the messages of the process bound as name and those to and
    // from it (vekweb's own requests to rs and rs's answers).
    void hide_process(const std::string &name);
    // Names for processes bound before the capture began, from the table.
    void learn_names(const vekstatus::Status &st);
    // {"note": ..., "since": capture start or null, "events": [{"t","when","process","key",
    // "to_kernel","ipc","text","error"}...], "marks": [{"when","text"}...]}
    std::string json() const;
    vektrace::TraceState &state() { return state_; }  // the capture thread's
    std::mutex &mutex() const { return mutex_; }

private:
    bool hidden(const vektrace::Event &e) const;
    mutable std::mutex mutex_;
    std::deque<vektrace::Event> events_;
    std::deque<std::pair<double, std::string>> marks_;
    std::string unavailable_;
    std::string hidden_;
    double since_ = 0;
    vektrace::TraceState state_;
};

}  // namespace vekweb
