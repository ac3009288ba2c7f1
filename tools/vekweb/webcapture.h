// The message flow for the page: a live capture of the kernel's ports on
// the loopback interface, decoded as vektrace decodes it, into a Flow.
#pragma once

#include "webstate.h"

namespace vekweb {

// Starts capturing on a thread of its own. Without libpcap, or without the
// right to capture (root or CAP_NET_RAW), it marks the flow unavailable and
// says why; the table and the graph work regardless.
void start_capture(Flow &flow, const char *self);

}  // namespace vekweb
