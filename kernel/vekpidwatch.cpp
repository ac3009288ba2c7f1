// The pidfd watch thread: one poll over an eventfd (the table changed) and
// the pidfd of every watched slot.
#include "vekpidwatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "kernel.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

struct watch_entry_t {
    int pidfd = -1;   // -1: slot not watched
    int token = 0;
    unsigned gen = 0; // tells a polled descriptor from a later one of the same number
};

// Guards entries. Taken under kernel_mutex (the binders add and remove
// entries while they hold it), never the other way round: the watch calls
// out, to a callback that takes kernel_mutex, with no lock of its own held.
std::mutex watch_mutex;
watch_entry_t entries[NR_SLOTS];
unsigned next_gen = 0;
int wake_fd = -1;                // written whenever entries change
pid_exit_fn exit_callback = nullptr;

std::once_flag start_once;
int start_rc = 0;

// Tells the watch thread to rebuild its poll set.
void wake_watcher()
{
    uint64_t one = 1;
    ssize_t n = write(wake_fd, &one, sizeof one);
    (void)n;  // a full counter already means "changed"
}

void drain_wake()
{
    uint64_t count;
    ssize_t n = read(wake_fd, &count, sizeof count);
    (void)n;
}

// What one polled descriptor stands for.
struct polled_t {
    int slot;
    unsigned gen;
};

// The poll set: the eventfd first, then every watched pidfd with its slot.
int build_poll_set(pollfd *fds, polled_t *polled)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    int n = 0;
    fds[n++] = pollfd{wake_fd, POLLIN, 0};
    for (int s = 0; s < NR_SLOTS; s++) {
        if (entries[s].pidfd < 0)
            continue;
        polled[n] = polled_t{s, entries[s].gen};
        fds[n++] = pollfd{entries[s].pidfd, POLLIN, 0};
    }
    return n;
}

// Takes the entry of a slot if it is still the one polled: true with its
// token, the descriptor closed. A descriptor closed by a removal while it
// was polled may already be reused, so the generation decides, not the number.
bool take_ended(const polled_t &p, int *token)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    watch_entry_t &e = entries[p.slot];
    if (e.pidfd < 0 || e.gen != p.gen)
        return false;  // removed or replaced while we polled
    *token = e.token;
    close(e.pidfd);
    e = watch_entry_t{};
    return true;
}

void *watch_thread(void *)
{
    static pollfd fds[NR_SLOTS + 1];
    static polled_t polled[NR_SLOTS + 1];
    for (;;) {
        int n = build_poll_set(fds, polled);
        int rc = poll(fds, static_cast<nfds_t>(n), -1);
        if (rc < 0) {
            if (errno != EINTR)
                ERROR_LINE("poll rcode=%d errno=%d\n", rc, errno);
            continue;
        }
        if (fds[0].revents & POLLIN)
            drain_wake();
        for (int i = 1; i < n; i++) {
            int token;
            if (fds[i].revents != 0 && take_ended(polled[i], &token))
                exit_callback(polled[i].slot, token);
        }
    }
    return nullptr;
}

}  // namespace

int pidwatch_start(pid_exit_fn on_exit)
{
    std::call_once(start_once, [on_exit] {
        exit_callback = on_exit;
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) {
            start_rc = errno;
            ERROR_LINE("eventfd errno=%d\n", start_rc);
            return;
        }
        pthread_t tid;
        start_rc = pthread_create(&tid, nullptr, watch_thread, nullptr);
        if (start_rc != 0) {
            ERROR_LINE("pthread_create rcode=%d\n", start_rc);
            return;
        }
        pthread_detach(tid);
    });
    return start_rc;
}

int pidfd_for(pid_t pid)
{
    // Through syscall(): this libc's <sys/pidfd.h> does not declare
    // pidfd_open with C linkage for C++. Its descriptors are close-on-exec.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

bool pidfd_running(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

int pidfd_copy_fd(int pidfd, int fd)
{
    long copy = syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    return copy < 0 ? -errno : static_cast<int>(copy);
}

int pidwatch_copy_fd(int slot, int fd)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    const watch_entry_t &e = entries[slot];
    return e.pidfd < 0 ? -ESRCH : pidfd_copy_fd(e.pidfd, fd);
}

void pidwatch_add(int slot, int pidfd, int token)
{
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        watch_entry_t &e = entries[slot];
        if (e.pidfd >= 0)
            close(e.pidfd);
        e = watch_entry_t{pidfd, token, ++next_gen};
    }
    wake_watcher();
}

void pidwatch_poll_ended(const int *slots, int n)
{
    pollfd fds[NR_SLOTS];
    polled_t polled[NR_SLOTS];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        for (int i = 0; i < n && count < NR_SLOTS; i++) {
            const watch_entry_t &e = entries[slots[i]];
            if (e.pidfd < 0)
                continue;
            polled[count] = polled_t{slots[i], e.gen};
            fds[count++] = pollfd{e.pidfd, POLLIN, 0};
        }
    }
    if (count == 0 || poll(fds, static_cast<nfds_t>(count), 0) <= 0)
        return;
    for (int i = 0; i < count; i++) {
        int token;
        if (fds[i].revents != 0 && take_ended(polled[i], &token))
            exit_callback(polled[i].slot, token);
    }
}

void pidwatch_remove(int slot)
{
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        watch_entry_t &e = entries[slot];
        if (e.pidfd < 0)
            return;
        close(e.pidfd);
        e = watch_entry_t{};
    }
    wake_watcher();
}
