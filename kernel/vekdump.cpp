// The operator's process-table dump on SIGUSR1.
#include <cstring>
#include <mutex>

#include "tasks.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

constexpr int DUMP_COPY_BYTES = 20;  // the block asked of every user process

}  // namespace

// Prints the table (bound slots, table order) and asks every user process,
// whose name begins with MX, for a COPYOUT block; gives each of them a fresh
// count of liveness passes. Runs on the signal thread.
void sigusr1(int)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    NOTICE("lxpid -kseq -pseq -p_nr endpt hello dead getfe sende name\n");
    for (kproc_t &rp : kproc) {
        if (slot_is_free(&rp))
            continue;
        char name[VEK_ESCAPED_SIZE(VEK_NAME_LEN)];
        NOTICE("%05d %05ld %05ld %05d %05d %05d %04d %05d %05d %s\n", rp.p_lpid,
               static_cast<long>(rp.kseq), static_cast<long>(rp.pseq), rp.p_nr, rp.p_endpoint,
               static_cast<int>(rp.hello), static_cast<int>(rp.dead), rp.p_getfrom_e,
               rp.p_sendto_e, vek_bounded_text(name, sizeof name, rp.p_name, VEK_NAME_LEN));
        if (std::strncmp(rp.p_name, "MX", 2) != 0)
            continue;
        rp.hello = 0;
        int rc = send_container(&rp, COPYOUT, DUMP_COPY_BYTES);
        if (rc != 0)
            NOTICE("send_container COPYOUT error: %d\n", rc);
    }
}
