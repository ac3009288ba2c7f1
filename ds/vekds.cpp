// vekds: the data store, bound as "ds" (endpoint 6). Services publish small
// named values here so that a restarted incarnation takes its state back;
// subscribers are notified of changes (notifications merge) and ask what
// changed with DS_CHECK.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ds_store.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekds");

namespace {

constexpr const char *kUsage =
    "usage: vekds\n"
    "The data store: binds to the running vekkernel as \"ds\" (endpoint 6) and\n"
    "keeps small named values for the system's services until it is killed.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

// -1 to go on, otherwise the exit status.
int parse_options(int argc, char **argv) {
    if (argc < 2) return -1;
    std::string arg = argv[1];
    if (arg == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (arg == "--version") {
        printf("vekds %s\n", VEK_VERSION);
        return 0;
    }
    fprintf(stderr, "vekds: unexpected argument '%s' (try 'vekds --help')\n", arg.c_str());
    return 2;
}

ds_entry_t *body(message *m) { return reinterpret_cast<ds_entry_t *>(&m->m_u); }

// The answer's m_type for request m, whose body the answer reuses.
int serve(message *m) {
    switch (m->m_type) {
    case DS_PUBLISH: return ds::publish(m->m_source, *body(m));
    case DS_RETRIEVE: return ds::retrieve(body(m));
    case DS_DELETE: return ds::remove(m->m_source, *body(m));
    case DS_SUBSCRIBE: return ds::subscribe(m->m_source, *body(m));
    case DS_CHECK: return ds::check(m->m_source, body(m));
    default: return -ENOSYS;
    }
}

// Tells every subscriber with a change since its last notification. A
// notification never blocks, and the kernel merges those not yet received.
void notify_subscribers(vek_proc_t *self) {
    int subscribers[ds::kSubscribers + 1];
    ds::changed_subscribers(subscribers);
    for (int *s = subscribers; *s != NONE; s++) {
        message note;
        memset(&note, 0, sizeof note);
        mnx_notify(*s, &note, self);
    }
}

void answer(vek_proc_t *self, message *m, int result) {
    int caller = m->m_source;
    if (result < 0 && m->m_type != DS_CHECK && m->m_type != DS_RETRIEVE)
        NOTICE("request type=%d from endpoint=%d refused: %d\n", m->m_type, caller, result);
    m->m_type = result;
    // Only a caller waiting in sendrec gets the answer: one that sent
    // without waiting cannot hold the store up.
    if (mnx_sendnb(caller, m, self) != 0) ERROR_LINE("answer to %d dropped\n", caller);
}

}  // namespace

int main(int argc, char **argv) {
    if (int status = parse_options(argc, argv); status >= 0) return status;
    static vek_proc_t self;
    if (int rcode = mnx_open("ds", &self); rcode != 0) {
        fprintf(stderr, "vekds: cannot bind as \"ds\" (rcode %d)%s\n", rcode,
                rcode == ETABLEFULL ? ": another data store is running" : "");
        return 1;
    }
    NOTICE("vekds bound as ds (endpoint %d)\n", self.p_endpoint);
    for (;;) {
        message m;
        int rcode = mnx_service_receive(ANY, &m, &self);
        if (rcode != 0) {
            ERROR_LINE("mnx_receive rcode=%d: vekds ends\n", rcode);
            return 1;
        }
        if (vek_message_is_notification(&m)) continue;  // it waits for no answer
        int result = serve(&m);
        answer(&self, &m, result);
        notify_subscribers(&self);
    }
}
