// vekcounter: the counter service of the self-healing demo, started by
// vekrs under the name it gives. Its state lives in ds, published before
// each answer: a new incarnation carries on where the last one published.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "counter.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("vekcounter");

namespace {

constexpr int kDsDeadlineMs = 10000;  // ds itself may be restarting

static_assert(sizeof(counter_state_t) == DS_VALUE_LEN, "the state is one ds value");

// The ds request type with "counter" as its key (and state as its value).
int ds_call(vek_proc_t *self, int type, counter_state_t *state) {
    message m;
    memset(&m, 0, sizeof m);
    m.m_type = type;
    ds_entry_t e;
    memset(&e, 0, sizeof e);
    memcpy(e.key, COUNTER_KEY, sizeof COUNTER_KEY - 1);  // zero-padded by the memset
    memcpy(e.value, state, sizeof *state);
    memcpy(&m.m_u, &e, sizeof e);
    int rcode = mnx_sendrec_retry(DS_PROC_NR, &m, kDsDeadlineMs, self);
    if (rcode != 0) return rcode;
    memcpy(&e, &m.m_u, sizeof e);
    if (m.m_type == 0 && type == DS_RETRIEVE) memcpy(state, e.value, sizeof *state);
    return m.m_type;
}

// Counts increment n of client c once: a number already counted (a retry
// after a lost answer) leaves the state as it is.
bool apply(counter_state_t *s, int c, int n) {
    if (n <= s->last[c]) return false;
    s->count++;
    s->last[c] = n;
    return true;
}

void answer(vek_proc_t *self, message *m, const counter_state_t &s, int c) {
    int caller = m->m_source;
    memset(m, 0, sizeof *m);
    m->m_u.m_m1.m1i1 = s.count;
    m->m_u.m_m1.m1i2 = c >= 0 ? s.last[c] : s.last[0];
    m->m_u.m_m1.m1i3 = s.last[1];
    mnx_sendnb(caller, m, self);
}

// The reply to an increment goes only after ds holds the new state.
void serve(vek_proc_t *self, message *m, counter_state_t *s) {
    int c = m->m_u.m_m1.m1i1;
    if (m->m_type == COUNTER_READ) return answer(self, m, *s, -1);
    if (m->m_type != COUNTER_INCREMENT || c < 0 || c >= COUNTER_CLIENTS) {
        int caller = m->m_source;
        m->m_type = -EINVAL;
        mnx_sendnb(caller, m, self);
        return;
    }
    counter_state_t next = *s;
    if (apply(&next, c, m->m_u.m_m1.m1i2)) {
        int rcode = ds_call(self, DS_PUBLISH, &next);
        if (rcode != 0) {
            ERROR_LINE("publish rcode=%d: increment not counted\n", rcode);
            int caller = m->m_source;
            m->m_type = -EIO;
            mnx_sendnb(caller, m, self);
            return;
        }
        *s = next;
    }
    answer(self, m, *s, c);
}

}  // namespace

int main() {
    const char *name = getenv("VEK_SERVICE_NAME");
    static vek_proc_t self;
    if (int rcode = mnx_open(name ? name : "fs", &self); rcode != 0) {
        fprintf(stderr, "vekcounter: cannot bind as \"%s\" (rcode %d)\n", name ? name : "fs", rcode);
        return 1;
    }
    counter_state_t state;
    memset(&state, 0, sizeof state);
    int rcode = ds_call(&self, DS_RETRIEVE, &state);
    if (rcode != 0 && rcode != -ENOENT) {
        fprintf(stderr, "vekcounter: ds does not answer (rcode %d)\n", rcode);
        return 1;
    }
    NOTICE("vekcounter bound as %.8s: count %d, last increments %d and %d\n", self.p_name, state.count,
           state.last[0], state.last[1]);
    for (;;) {
        message m;
        if (mnx_service_receive(ANY, &m, &self) != 0) return 1;
        if (vek_message_is_notification(&m)) continue;  // it waits for no answer
        serve(&self, &m, &state);
    }
}
