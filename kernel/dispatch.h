// The dispatch both channels' servers share (dispatch.cpp), and the switch
// each of them generates from the protocol table.
#pragma once

#include <type_traits>

#include "transport.h"

// The dispatch shared by both channels: the request's trace line, the lock,
// the request counted as a sign of its sender's life, the handler, the
// datagrams it owes sent (or staged in gather) and the table's invariants
// checked; the lines are those of module and func, the serving loop.
void dispatch_request(ipc_t *req, replies_t (*serve)(ipc_t *), const char *module,
                      const char *func, send_batch_t *gather);

// A code as a type: a server overloads serve(code_t<CODE>, ipc_t *) for each
// code it serves.
template <int code>
using code_t = std::integral_constant<int, code>;

// The body of a channel's handler, whose request parameter is named req: a
// switch over the codes the protocol table marks as served on CHANNEL (CTRL
// or IPC), each handed to its serve overload; any other code is refused
// (do_badrqst). A code added to the table without its overload does not
// compile.
#define VEK_SERVE_CHANNEL(CHANNEL)                 \
    switch (req->vekmsg.code) {                    \
        VEK_WIRE_CODES(VEK_SERVE_ON_##CHANNEL##_)  \
    default: return do_badrqst(req);               \
    }
#define VEK_SERVE_CASE_(name) \
    case name: return serve(code_t<name>{}, req);
#define VEK_SERVE_ON_CTRL_(name, value, channel, sender, ...) \
    VEK_KERNEL_SERVES_CTRL(VEK_SERVE_CASE_, name, channel, sender)
#define VEK_SERVE_ON_IPC_(name, value, channel, sender, ...) \
    VEK_KERNEL_SERVES_IPC(VEK_SERVE_CASE_, name, channel, sender)
