// vekrs's services as the page shows them: the list rs answers (name, pid,
// endpoint, state, restarts, last end) with, for each service, when the
// page's server first saw its restart count grow, so that the page can
// highlight a restart for a few seconds and the message diagram can mark it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vek/vekminix.h"
#include "webstate.h"

namespace vekweb {

class ServicesView {
public:
    // No rs bound: the page shows no Services box.
    void no_rs();
    // rs bound but its list not had: why.
    void unanswered(const std::string &why);
    // rs's list at now (seconds since the epoch); a restart count that grew
    // since the last list is marked in flow.
    void update(const std::vector<rs_entry_t> &entries, double now, Flow &flow);
    // null without rs; {"error": why}; or {"list": [{"name","pid","endpoint",
    // "state","restarts","last_end","restarted"}...]}, restarted being when
    // the count was last seen to grow (null before any).
    std::string json() const;

private:
    mutable std::mutex mutex_;
    std::string json_ = "null";
    std::map<std::string, int> restarts_;     // each service's count in the last list
    std::map<std::string, double> restarted_; // when it last grew
};

}  // namespace vekweb
