// The IPC server thread: serves the IPC channel one request at a time,
// through the dispatch both channels share (dispatch_request).
#include <cstdint>

#include "binding.h"
#include "rendezvous.h"
#include "servers.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekipcsvr");

ipc_t ipcs_ipc;

namespace {

// The handler of each code the protocol table marks as served on the IPC
// channel (serve_ipc_request's switch is generated from the table).
replies_t serve(code_t<SEND>, ipc_t *ipcs) { return vek_mini_send(ipcs); }
replies_t serve(code_t<SENDNB>, ipc_t *ipcs) { return vek_mini_sendnb(ipcs); }
replies_t serve(code_t<RECEIVE>, ipc_t *ipcs) { return vek_mini_receive(ipcs); }
replies_t serve(code_t<SENDREC>, ipc_t *ipcs) { return vek_mini_sendrec(ipcs); }
replies_t serve(code_t<NOTIFY>, ipc_t *ipcs) { return vek_mini_notify(ipcs); }
replies_t serve(code_t<BIND>, ipc_t *ipcs) { return ipc_bind(ipcs); }

}  // namespace

// The handler of each code the IPC channel serves; any other is refused.
replies_t serve_ipc_request(ipc_t *req)
{
    VEK_SERVE_CHANNEL(IPC)
}

// Serves the IPC channel until a receive fails; ends with that code.
void *ipcsvr_thread(void *)
{
    TRACE("IPC SERVER THREAD Starting\n");
    // Each request's trace lines are gathered and written in one go when the
    // thread next waits for a request: whole, in order, and cheap.
    vek_log_batch_begin();
    // Requests are received in batches, one system call for all that wait,
    // and wait in their slot's queue until served, the users in turn.
    static rcv_queues_t queues;
    // The answers of the requests served leave together too, in one system
    // call when the thread next reads its socket (svr_rcv).
    static send_batch_t answers(vek_log_module_, "ipcsvr_thread");
    queues.answers = &answers;
    for (;;) {
        if (queues.held == 0) {
            flush_refusals();
            NOTICE("\n\nWaiting Request message...\n");
        }
        int rc = svr_rcv(&ipcs_ipc, &queues);
        if (rc < 0) {
            ERROR_LINE(" svr_rcv rcode=%d", rc);
            return reinterpret_cast<void *>(static_cast<intptr_t>(rc));
        }
        ipc_dispatch(&ipcs_ipc, &answers);
    }
}

// Serves one IPC-channel request held in ipcs->vekmsg; its lines are the
// serving loop's.
void ipc_dispatch(ipc_t *ipcs, send_batch_t *gather)
{
    dispatch_request(ipcs, serve_ipc_request, vek_log_module_, "ipcsvr_thread", gather);
}
