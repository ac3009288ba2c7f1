// The receive of a service that rs watches: rs pings it by notification on
// its heartbeat period, and a service that misses three pings is ended and
// restarted. Answering the ping here lets any server loop stay as it is.
#include <string.h>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("kcall");

namespace {

// rs's notification: its endpoint and 0x1000 plus its table index.
bool is_rs_ping(const message &m) {
    return m.m_source == RS_PROC_NR && m.m_type == (NOTIFY_MESSAGE | (RS_PROC_NR + NR_TASKS));
}

}  // namespace

extern "C" int mnx_service_receive(int src, message *m_ptr, vek_proc_t *mpp) {
    for (;;) {
        int rcode = mnx_receive(src, m_ptr, mpp);
        if (rcode != 0 || !is_rs_ping(*m_ptr)) return rcode;
        message pong;
        memset(&pong, 0, sizeof pong);
        // A notification never blocks: a busy or ended rs cannot hold the service.
        rcode = mnx_notify(RS_PROC_NR, &pong, mpp);
        if (rcode != 0) ERROR_LINE("heartbeat answer rcode=%X\n", rcode);
    }
}
