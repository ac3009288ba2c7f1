// The view of vekrs from outside: a short-lived MINIX process asks rs for
// each service in turn. The kernel's table alone cannot tell a restart from
// a new process; rs counts them.
#include "rs_services.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vek/kcall.h"
#include "vek/veklog.h"

namespace {

constexpr int kAnswerWaitMs = 1000;

// Set while a request to rs is under way, so that a hung rs holds one thread
// of its caller, not one per second.
std::atomic<bool> asking{false};

// Every entry rs lists; false when a request failed.
bool ask_rs(const std::string &self_name, std::vector<rs_entry_t> *entries) {
    vek_proc_t self;
    memset(&self, 0, sizeof self);
    if (mnx_open(self_name.c_str(), &self) != 0) return false;
    bool ok = true;
    for (int i = 0;; i++) {
        message m;
        memset(&m, 0, sizeof m);
        m.m_type = RS_LIST;
        m.m_u.m_m1.m1i1 = i;
        if (mnx_sendrec(RS_PROC_NR, &m, &self) != 0) ok = false;
        if (!ok || m.m_type != 0) break;
        rs_entry_t e;
        memcpy(&e, &m.m_u, sizeof e);
        entries->push_back(e);
    }
    mnx_close(&self);
    return ok;
}

}  // namespace

const char *rs_state_name(int state) {
    static const char *names[] = {"starting", "running", "backoff", "given up", "done", "stopping"};
    return state >= 0 && state < int(sizeof names / sizeof *names) ? names[state] : "?";
}

std::string rs_last_end(const rs_entry_t &e) {
    switch (e.last_end) {
    case RS_END_EXIT: return "exit " + std::to_string(e.last_status);
    case RS_END_SIGNAL: return "signal " + std::to_string(e.last_status);
    case RS_END_HUNG: return "hung, killed";
    default: return "-";
    }
}

bool ask_rs_services(const char *self_name, std::vector<rs_entry_t> *entries, std::string *why) {
    if (asking.exchange(true)) {
        *why = "rs has not answered an earlier list request";
        return false;
    }
    vek_log_set_fds(-1, -1);  // the calls' lines are not the caller's output
    // The thread owns what it fills: left behind when rs hangs, it must not
    // write into the caller's vector after the caller has gone on.
    auto found = std::make_shared<std::vector<rs_entry_t>>();
    std::packaged_task<bool()> task([found, name = std::string(self_name)] {
        bool ok = ask_rs(name, found.get());
        asking = false;
        return ok;
    });
    std::future<bool> answered = task.get_future();
    std::thread(std::move(task)).detach();
    if (answered.wait_for(std::chrono::milliseconds(kAnswerWaitMs)) != std::future_status::ready) {
        *why = "rs does not answer its list request";
        return false;
    }
    if (!answered.get()) {
        *why = "rs's list request failed";
        return false;
    }
    *entries = *found;
    return true;
}

void print_rs_services(const vekstatus::Status &st) {
    if (!st.by_nr(RS_PROC_NR)) return;
    std::vector<rs_entry_t> entries;
    std::string why;
    if (!ask_rs_services("vekps", &entries, &why)) {
        std::printf("rs: does not answer its list request\n");
        return;
    }
    std::printf("rs: %zu services\n", entries.size());
    std::printf("%-8s %7s %8s %-9s %8s  %s\n", "SERVICE", "PID", "ENDPOINT", "STATE", "RESTARTS", "LAST END");
    for (const rs_entry_t &e : entries)
        std::printf("%-8.8s %7d %8d %-9s %8d  %s\n", e.name, e.pid, e.endpoint, rs_state_name(e.state),
                    e.restarts, rs_last_end(e).c_str());
}
