// vekps's view of vekrs: a short-lived MINIX process asks rs for each
// service in turn. The kernel's table alone cannot tell a restart from a
// new process; rs counts them.
#include "rs_services.h"

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vek/kcall.h"
#include "vek/veklog.h"

namespace {

constexpr int kAnswerWaitMs = 1000;

const char *state_name(int state) {
    static const char *names[] = {"starting", "running", "backoff", "given up", "done", "stopping"};
    return state >= 0 && state < int(sizeof names / sizeof *names) ? names[state] : "?";
}

std::string last_end(const rs_entry_t &e) {
    switch (e.last_end) {
    case RS_END_EXIT: return "exit " + std::to_string(e.last_status);
    case RS_END_SIGNAL: return "signal " + std::to_string(e.last_status);
    case RS_END_HUNG: return "hung, killed";
    default: return "-";
    }
}

// Every entry rs lists; false when a request failed.
bool ask_rs(std::vector<rs_entry_t> *entries) {
    static vek_proc_t self;
    if (mnx_open("vekps", &self) != 0) return false;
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

void print_rs_services(const vekstatus::Status &st) {
    if (!st.by_nr(RS_PROC_NR)) return;
    vek_log_set_fds(-1, -1);  // the calls' lines are not this table's
    std::vector<rs_entry_t> entries;
    std::packaged_task<bool()> task([&entries] { return ask_rs(&entries); });
    std::future<bool> answered = task.get_future();
    std::thread(std::move(task)).detach();  // left behind only when rs hangs; the program ends soon after
    if (answered.wait_for(std::chrono::milliseconds(kAnswerWaitMs)) != std::future_status::ready ||
        !answered.get()) {
        std::printf("rs: does not answer its list request\n");
        return;
    }
    std::printf("rs: %zu services\n", entries.size());
    std::printf("%-8s %7s %8s %-9s %8s  %s\n", "SERVICE", "PID", "ENDPOINT", "STATE", "RESTARTS", "LAST END");
    for (const rs_entry_t &e : entries)
        std::printf("%-8.8s %7d %8d %-9s %8d  %s\n", e.name, e.pid, e.endpoint, state_name(e.state),
                    e.restarts, last_end(e).c_str());
}
