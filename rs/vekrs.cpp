// vekrs: the reincarnation server, bound as "rs" (endpoint 2). It starts the
// services of its service file under their system names, restarts those
// that end, gives up on those that end too often, pings those with a
// heartbeat, answers RS_LIST, and ends its services in order on TERM.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "service_file.h"
#include "supervisor.h"
#include "ticker.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekrs");

namespace {

constexpr const char *kUsage =
    "usage: vekrs SERVICE_FILE\n"
    "The reincarnation server: binds to the running vekkernel as \"rs\" (endpoint 2),\n"
    "starts the services of SERVICE_FILE and restarts them when they end.\n"
    "A line of the file: NAME [OPTION=VALUE]... COMMAND [ARG]...   ('#' comments)\n"
    "  NAME         fs, mem, log, tty, ds or init: the system name the service binds\n"
    "  restart=     always, on-failure (the default) or never\n"
    "  backoff=     the first pause before a restart (100ms); it doubles up to\n"
    "  backoff-max= (5s), and starts over once a service has stayed up 1 s\n"
    "  limit=       RESTARTS/WINDOW (5/60s): one more end within the window gives up\n"
    "  heartbeat=   ping period (none); three unanswered pings: SIGKILL and restart\n"
    "  --check      only read the file and report its errors\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n";

void answer_list(vek_proc_t *self, message *m, const rs::Supervisor &sup) {
    int i = m->m_u.m_m1.m1i1;
    int caller = m->m_source;
    memset(m, 0, sizeof *m);
    if (i >= 0 && i < sup.count()) {
        rs_entry_t e = sup.entry(i);
        memcpy(&m->m_u, &e, sizeof e);
        m->m_type = 0;
    } else {
        m->m_type = -ENOENT;
    }
    // Only a caller waiting in sendrec gets it: nobody holds rs up.
    if (mnx_sendnb(caller, m, self) != 0) ERROR_LINE("answer to %d dropped\n", caller);
}

// rs's loop: every wake of the ticker is a chance to reap, restart, ping
// and go on with a shutdown; requests are answered as they come.
int serve(vek_proc_t *self, int ticker, rs::Supervisor &sup) {
    for (;;) {
        if (rs::ticker_term_asked()) sup.begin_shutdown();
        sup.reap();
        sup.run_due();
        if (sup.shut_down()) return 0;
        rs::ticker_wake_in(sup.next_due_ms());
        message m;
        int rcode = mnx_receive(ANY, &m, self);
        if (rcode != 0) {
            ERROR_LINE("mnx_receive rcode=%d: vekrs ends, its services go on\n", rcode);
            return 1;
        }
        if (m.m_source == ticker) continue;
        if (vek_message_is_notification(&m)) sup.pong(m.m_source);
        else if (m.m_type == RS_LIST) answer_list(self, &m, sup);
        else {
            int caller = m.m_source;
            m.m_type = -ENOSYS;
            mnx_sendnb(caller, &m, self);
        }
    }
}

int run(const std::string &path, bool check_only) {
    std::vector<std::string> errors;
    std::vector<rs::ServiceSpec> descs = rs::read_service_file(path, &errors);
    for (const std::string &e : errors) fprintf(stderr, "vekrs: %s\n", e.c_str());
    if (!errors.empty()) {
        fprintf(stderr, "vekrs: nothing started\n");
        return 2;
    }
    if (check_only) {
        printf("vekrs: %s: %zu services\n", path.c_str(), descs.size());
        return 0;
    }
    int ticker = 0;
    if (int rcode = rs::start_ticker(&ticker); rcode != 0) {
        fprintf(stderr, "vekrs: cannot start its ticker (rcode %d): is vekkernel running?\n", rcode);
        return 1;
    }
    static vek_proc_t self;
    if (int rcode = mnx_open("rs", &self); rcode != 0) {
        fprintf(stderr, "vekrs: cannot bind as \"rs\" (rcode %d)%s\n", rcode,
                rcode == ETABLEFULL ? ": another vekrs is running" : "");
        return 1;
    }
    NOTICE("vekrs bound as rs (endpoint %d), %zu services from %s\n", self.p_endpoint, descs.size(),
           path.c_str());
    rs::Supervisor sup(std::move(descs), &self);
    sup.start_all();
    int status = serve(&self, ticker, sup);
    if (status == 0) {
        NOTICE("every service has ended: vekrs ends\n");
        mnx_close(&self);
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    std::string arg = argc > 1 ? argv[1] : "";
    if (arg == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (arg == "--version") {
        printf("vekrs %s\n", VEK_VERSION);
        return 0;
    }
    bool check_only = arg == "--check";
    if (argc != 2 + check_only || (!check_only && arg.size() > 1 && arg[0] == '-')) {
        fprintf(stderr, "vekrs: want one service file (try 'vekrs --help')\n");
        return 2;
    }
    return run(argv[1 + check_only], check_only);
}
