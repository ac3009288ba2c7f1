// The container thread: answers the kernel's requests on the control channel
// (liveness probes and data copies) for the whole life of the process, with
// the call library's answer loop under the runtime's own names.
#include <pthread.h>
#include <signal.h>

#include "vek/kcall.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

namespace {

int still_own(int socket) { return vekrt::still_own(socket) ? 1 : 0; }

// The runtime's answerer: mnxproc's control channel, buffer for the copies,
// stopped through the descriptor shutdown writes.
mnx_answerer_t container_answerer() {
    mnx_answerer_t a{};
    a.proc = &mnxproc;
    a.block = buffer;
    a.stop_fd = vekrt::container_stop_fd();
    a.waiting_notice = 1;
    a.module = vek_log_module_;
    a.loop_func = "container_thread";
    a.ack_func = "send_ack";
    a.first_wait = vekrt::container_ready;
    a.still_own = still_own;
    a.ack = send_ack;  // exported: a program's own send_ack answers in its place
    return a;
}

}  // namespace

extern "C" int send_ack(int code) {
    mnx_answerer_t a = container_answerer();
    return mnx_answer_ack(&a, code);
}

// Body of the container thread; ends when shutdown asks it to stop (through
// a descriptor it watches, so that stopping it never cancels a thread: that
// would load libgcc_s into every process at exit) or when the kernel ends.
extern "C" void *container_thread(void *) {
    // The program's signals go to the program's threads: its handlers never
    // run on this thread, and a fatal one never cancels the thread running it.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    TRACE("CONTAINER THREAD Starting\n");
    mnx_answerer_t a = container_answerer();
    mnx_answer_loop(&a);
    return nullptr;
}
