// rs's list for the page, and its restarts as they happen.
#include "webservices.h"

#include <cstdio>
#include <cstring>

#include "rs_services.h"

namespace vekweb {

namespace {

// restarted is ready-made JSON, a number or null, and so goes in without quotes; the texts pass
// through json_string.
std::string entry_json(const rs_entry_t &e, const std::string &name, const char *restarted)
{
    char nums[160];
    std::snprintf(nums, sizeof nums, "\"pid\":%d,\"endpoint\":%d,\"restarts\":%d,\"restarted\":%s", e.pid,
                  e.endpoint, e.restarts, restarted);
    return "{\"name\":" + json_string(name) + "," + nums + ",\"state\":" + json_string(rs_state_name(e.state)) +
           ",\"last_end\":" + json_string(rs_last_end(e)) + "}";
}

}  // namespace

// The counts in restarts_ stay, here and in unanswered: a service at 2 before the gap and 3 after
// it is still marked by the next update.
void ServicesView::no_rs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    json_ = "null";
}

void ServicesView::unanswered(const std::string &why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    json_ = "{\"error\":" + json_string(why) + "}";
}

void ServicesView::update(const std::vector<rs_entry_t> &entries, double now, Flow &flow)
{
    // This lock is held while flow.mark takes the Flow's own, so code holding a Flow's lock must
    // not call in here.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string list;
    for (const rs_entry_t &e : entries) {
        // A name that fills its array has no terminating zero, hence the bound.
        std::string name(e.name, strnlen(e.name, sizeof e.name));
        auto before = restarts_.find(name);
        // A service seen for the first time is not marked, whatever its count. A count that fell,
        // say from 5 to 0, is just stored, and the next growth to 1 is marked.
        if (before != restarts_.end() && e.restarts > before->second) {
            restarted_[name] = now;
            flow.mark(now, "rs restarted " + name + " (restart " + std::to_string(e.restarts) +
                               ", it ended by " + rs_last_end(e) + "): pid " + std::to_string(e.pid));
        }
        restarts_[name] = e.restarts;
        char when[32] = "null";
        // count() looks without inserting; operator[] alone would give a service that never
        // restarted the time 0 instead of null.
        if (restarted_.count(name))
            std::snprintf(when, sizeof when, "%.3f", restarted_[name]);
        list += (list.empty() ? "" : ",") + entry_json(e, name, when);
    }
    json_ = "{\"list\":[" + list + "]}";
}

std::string ServicesView::json() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return json_;
}

}  // namespace vekweb
