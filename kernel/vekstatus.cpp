// The status socket: a snapshot of the process table for the kernel's own
// user and root, taken under the kernel lock. Reading it sends no process
// anything and leaves the liveness counters alone, unlike the SIGUSR1 dump.
#include "vekstatus.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "proctable.h"
#include "vek/veklog.h"
#include "vek/vekstatus.h"

VEK_LOG_MODULE("main");

namespace {

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t index_of(const kproc_t *rp) { return static_cast<size_t>(slot_index(rp)); }

// The table entries and when each slot was last heard, copied under the
// lock so that the text is written without holding it.
struct table_copy_t {
    std::array<kproc_t, NR_SLOTS> slot;
    std::array<long long, NR_SLOTS> heard_at;
    long long now;
};

// One bound slot (index i of the copy) as a line of the snapshot.
std::string slot_line(const table_copy_t &t, size_t i)
{
    char head[320];
    const kproc_t &rp = t.slot[i];
    // A receive that is the reply half of a sendrec: REPLY_WAIT says so.
    bool in_sendrec = (rp.p_rts_flags & (RECEIVING | REPLY_WAIT)) == (RECEIVING | REPLY_WAIT);
    std::snprintf(head, sizeof head,
                  "slot nr=%d ep=%d lpid=%d name=", rp.p_nr, rp.p_endpoint, rp.p_lpid);
    std::string line = head;
    for (size_t i = 0; i < VEK_NAME_LEN && rp.p_name[i] != '\0'; i++) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(rp.p_name[i]));
        line += hex;
    }
    std::snprintf(head, sizeof head,
                  " flags=%u getfrom=%d sendto=%d kseq=%lu pseq=%lu hello=%lu dead=%lu "
                  "heard_ms=%lld sendrec=%d senders=",
                  rp.p_rts_flags, rp.p_getfrom_e, rp.p_sendto_e,
                  static_cast<unsigned long>(rp.kseq), static_cast<unsigned long>(rp.pseq),
                  static_cast<unsigned long>(rp.hello), static_cast<unsigned long>(rp.dead),
                  t.now - t.heard_at[i], in_sendrec ? 1 : 0);
    line += head;
    // The queue is a list through the live table: each link is followed in
    // the copy, and never further than the table is long.
    int n = 0;
    for (const kproc_t *sp = rp.p_senders; sp != nullptr && n < NR_SLOTS;
         sp = t.slot[index_of(sp)].p_next_sender)
        line += (n++ ? "," : "") + std::to_string(t.slot[index_of(sp)].p_nr);
    line += " pending=";
    n = 0;
    for (size_t j = 0; j < rp.p_notify_pending.size(); j++)
        if (rp.p_notify_pending.test(j))
            line += (n++ ? "," : "") + std::to_string(t.slot[j].p_nr);
    return line + "\n";
}

// Writes all of text to fd; false when the client went away or stalled.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Serves one connection: the snapshot to the kernel's user or root, a
// one-line refusal to anyone else.
void serve_client(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return;
    uid_t own = geteuid();
    if (cred.uid != 0 && cred.uid != own) {
        write_all(fd, "refused: only uid " + std::to_string(own) +
                          " (the kernel's user) and root may read its status\n");
        return;
    }
    // A client that does not read gets nothing more after a second.
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    write_all(fd, status_snapshot());
}

void *status_thread(void *arg)
{
    int listener = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED)
                usleep(100 * 1000);  // out of descriptors, say: no busy loop
            continue;
        }
        serve_client(fd);
        close(fd);
    }
    return nullptr;
}

// The listening socket, from open_status_socket to start_status_thread.
int status_listener = -1;

}  // namespace

std::string status_snapshot()
{
    static std::mutex copy_mutex;  // one copy buffer, for the one status thread and tests
    std::lock_guard<std::mutex> own(copy_mutex);
    static table_copy_t t;
    {
        std::lock_guard<std::mutex> lock(kernel_mutex);
        for (size_t i = 0; i < t.slot.size(); i++) {
            t.slot[i] = slots[i].proc;
            t.heard_at[i] = slots[i].heard_at_ms;
        }
        t.now = now_ms();
    }
    std::string text = "vekstatus " + std::to_string(VEK_STATUS_VERSION) +
                       " kpid=" + std::to_string(getpid()) +
                       " uid=" + std::to_string(geteuid()) + "\n";
    for (size_t i = 0; i < t.slot.size(); i++)
        if (!slot_is_free(&t.slot[i]))
            text += slot_line(t, i);
    return text + "end\n";
}

int open_status_socket()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int rc = -errno;
        ERROR_AT("init_kernel", __LINE__, "status socket rcode=%d\n", rc);
        return rc;
    }
    sockaddr_un a;
    socklen_t len = vek_status_address(&a);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 16) != 0) {
        int rc = -errno;
        ERROR_AT("init_kernel", __LINE__, "status socket bind rcode=%d\n", rc);
        close(fd);
        return rc;
    }
    status_listener = fd;
    return 0;
}

void start_status_thread()
{
    int fd = status_listener;
    if (fd < 0)
        return;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, status_thread,
                            reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    if (rc != 0) {
        ERROR_AT("init_kernel", __LINE__, "pthread_create rcode=%d\n", rc);
        close(fd);
        status_listener = -1;
        return;
    }
    pthread_detach(tid);
}
