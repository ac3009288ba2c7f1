// The pidfd watch thread: one epoll set holds the pidfd of every watched
// slot. A bind or an unbind adds or removes its pidfd in one call; the
// thread is woken only when a watched process ends, never to rebuild a set.
#include "vekpidwatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "proctable.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("main");

namespace {

// Each slot's entry is its record's watch (slot_watch_t), guarded by
// watch_mutex. Taken under kernel_mutex (the binders add and remove entries
// while they hold it), never the other way round: the watch calls out, to a
// callback that takes kernel_mutex, with no lock of its own held.
unsigned next_gen = 0;
int epoll_fd = -1;
pid_exit_fn exit_callback = nullptr;

std::once_flag start_once;
int start_rc = 0;

// What one reported descriptor stands for: its slot and generation, packed
// into the epoll event's data.
struct polled_t {
    int slot;
    unsigned gen;
};

uint64_t pack(int slot, unsigned gen)
{
    return (static_cast<uint64_t>(gen) << 32) | static_cast<uint32_t>(slot);
}

polled_t unpack(uint64_t data)
{
    return polled_t{static_cast<int>(data & 0xffffffffu), static_cast<unsigned>(data >> 32)};
}

// Closes an entry's pidfd (which takes it out of the epoll set) and clears it.
// Caller holds watch_mutex.
void clear_entry(slot_watch_t &e)
{
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, e.pidfd, nullptr);
    close(e.pidfd);
    e = slot_watch_t{};
}

// Takes the entry of a slot if it is still the one reported: true with its
// token, the descriptor closed. An entry removed or replaced after the
// report has another generation (or none), so the generation decides.
bool take_ended(const polled_t &p, int *token)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    slot_watch_t &e = slots[p.slot].watch;
    if (e.pidfd < 0 || e.gen != p.gen)
        return false;  // removed or replaced meanwhile
    *token = e.token;
    clear_entry(e);
    return true;
}

void *watch_thread(void *)
{
    epoll_event events[64];
    for (;;) {
        int n = epoll_wait(epoll_fd, events, 64, -1);
        if (n < 0) {
            if (errno != EINTR)
                ERROR_LINE("epoll_wait rcode=%d errno=%d\n", n, errno);
            continue;
        }
        for (int i = 0; i < n; i++) {
            polled_t p = unpack(events[i].data.u64);
            int token;
            if (take_ended(p, &token))
                exit_callback(p.slot, token);
        }
    }
    return nullptr;
}

}  // namespace

int pidwatch_start(pid_exit_fn on_exit)
{
    std::call_once(start_once, [on_exit] {
        exit_callback = on_exit;
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) {
            start_rc = errno;
            ERROR_LINE("epoll_create1 errno=%d\n", start_rc);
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
    const slot_watch_t &e = slots[slot].watch;
    return e.pidfd < 0 ? -ESRCH : pidfd_copy_fd(e.pidfd, fd);
}

void pidwatch_add(int slot, int pidfd, int token)
{
    std::lock_guard<std::mutex> lock(watch_mutex);
    slot_watch_t &e = slots[slot].watch;
    if (e.pidfd >= 0)
        clear_entry(e);
    e = slot_watch_t{pidfd, token, ++next_gen};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(slot, e.gen);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, pidfd, &ev) != 0)
        ERROR_LINE("epoll_ctl p_nr=%d errno=%d\n", slot - NR_TASKS, errno);
}

void pidwatch_poll_ended(const int *slot_ids, int n)
{
    if (n == 0)
        return;  // the usual batch: every caller's sockets held, no lock to take
    pollfd fds[NR_SLOTS];
    polled_t polled[NR_SLOTS];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(watch_mutex);
        for (int i = 0; i < n && count < NR_SLOTS; i++) {
            const slot_watch_t &e = slots[slot_ids[i]].watch;
            if (e.pidfd < 0)
                continue;
            polled[count] = polled_t{slot_ids[i], e.gen};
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
    std::lock_guard<std::mutex> lock(watch_mutex);
    slot_watch_t &e = slots[slot].watch;
    if (e.pidfd >= 0)
        clear_entry(e);
}
