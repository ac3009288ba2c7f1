// The kernel as the page shows it over time: its table now; once it has
// ended, its last table with since when (the page greys it out rather than
// show a dead kernel's deadlock as current); and marks in the message flow
// where one kernel's messages end and the next kernel's begin.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "vekstatus_client.h"
#include "webstate.h"

namespace vekweb {

class KernelView {
public:
    // One reading of the kernel's status at now (seconds since the epoch):
    // st, or nullopt and why there is none.
    void update(const std::optional<vekstatus::Status> &st, const std::string &why, double now, Flow &flow);
    // The table now: status_json's; with no kernel {"error": why, and when
    // one was seen before "kpid", "seen" (its last table's time), "since"
    // (when it was first found gone) and "last" (that table)}.
    std::string json() const;

private:
    mutable std::mutex mutex_;
    std::string json_ = "{\"error\":\"not read yet\"}";
    std::string last_;      // the last table read
    int kpid_ = 0;          // its kernel, 0 before any
    double seen_ = 0;       // when it was read
    double gone_since_ = 0; // when the kernel was first found gone, 0 while it answers
};

// When the process started, in seconds since the epoch (from /proc).
std::optional<double> process_start_time(int pid);

}  // namespace vekweb
