// The kernel's table across its ends and restarts.
#include "webkernel.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vekweb {

namespace {

std::string number(double t)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.3f", t);
    return s;
}

}  // namespace

std::optional<double> process_start_time(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(line.rfind(')') + 2));  // from the state, field 3
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; i++)
        if (i == 22)
            ticks = std::stoull(field);
    // The time since boot from /proc/uptime (hundredths of a second), not
    // the boot time of /proc/stat (whole seconds): with the latter a kernel
    // started just after another one ended could be dated up to a second
    // before that end.
    std::ifstream uptime("/proc/uptime");
    double up = 0;
    if (ticks == 0 || !(uptime >> up))
        return std::nullopt;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    double age = up - double(ticks) / double(sysconf(_SC_CLK_TCK));
    return double(real.tv_sec) + double(real.tv_nsec) / 1e9 - std::max(age, 0.0);
}

void KernelView::update(const std::optional<vekstatus::Status> &st, const std::string &why, double now,
                        Flow &flow)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (st) {
        if (kpid_ != 0 && st->kpid != kpid_)
            flow.mark(process_start_time(st->kpid).value_or(now),
                      "kernel pid " + std::to_string(st->kpid) + " started" +
                          (gone_since_ > 0 ? "" : " (pid " + std::to_string(kpid_) + " before it has ended)"));
        else if (gone_since_ > 0)
            flow.mark(now, "kernel pid " + std::to_string(st->kpid) + " answers again");
        json_ = last_ = status_json(st, "");
        kpid_ = st->kpid;
        seen_ = now;
        gone_since_ = 0;
        return;
    }
    if (kpid_ != 0 && gone_since_ == 0) {
        gone_since_ = now;
        flow.mark(now, "kernel pid " + std::to_string(kpid_) + " no longer answers: " + why);
    }
    json_ = "{\"error\":" + json_string(why);
    if (kpid_ != 0)
        json_ += ",\"kpid\":" + std::to_string(kpid_) + ",\"seen\":" + number(seen_) +
                 ",\"since\":" + number(gone_since_) + ",\"last\":" + last_;
    json_ += "}";
}

std::string KernelView::json() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return json_;
}

}  // namespace vekweb
