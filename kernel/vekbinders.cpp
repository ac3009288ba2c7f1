// The binders of the slots: ownership checks at both halves of a bind, the
// per-user limit, and the pidfd watch that frees a slot when its process ends.
#include "vekbinders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <unordered_map>
#include <cstring>

#include "logshare.h"
#include "vekoptions.h"
#include "vekowner.h"
#include "vekpidwatch.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

VEK_LOG_MODULE("main");

namespace {

// False when the socket-diagnostics interface could not find the kernel's
// own socket: then nothing can be checked and every bind is taken on trust.
bool owners_visible = false;
int last_serial = 0;
binder_death_fn death_callback = nullptr;

// The lines of each half of a bind carry the module and function of that
// half: the control loop's do_bind, the IPC server's ipc_bind.
struct bind_half_t {
    const char *module;
    const char *func;
};
constexpr bind_half_t kCtrlBind{"main", "do_bind"};
constexpr bind_half_t kIpcBind{"vekipcsvr", "ipc_bind"};

// The owner of the socket at `from`, as the kernel's channel `local` sees
// it; false (with an error line) when there is none.
bool owner_of(const sockaddr_in &from, const sockaddr_in &local, sock_owner_t *owner,
              const bind_half_t &half)
{
    int rc = udp_socket_owner(from, local, owner);
    if (rc == 0)
        return true;
    REFUSAL_IN(half.module, half.func, "socket owner of port %d not found: rcode=%d\n",
               ntohs(from.sin_port), rc);
    return false;
}

// True when pid is a process of the socket's user that holds the socket,
// or whose descriptors this kernel may not read (then the user decides).
// The binder names the socket's descriptor number (the BIND's srcdst): one
// link read settles it; otherwise a bounded part of its table is read, so
// that a process with many descriptors costs no more than one with few.
bool pid_owns(pid_t pid, const sock_owner_t &owner, int named_fd)
{
    if (pid <= 0 || !pid_has_uid(pid, owner.uid))
        return false;
    int held = pid_holds_socket(pid, owner.inode, named_fd, OWNER_SCAN_LIMIT);
    return held == 1 || held == -EACCES;
}

// A copy of the binder's descriptor fd, taken through its pidfd, when it is
// the socket inode; -1 otherwise (another file, or no right to copy it).
int copy_socket(int copy, ino_t inode)
{
    if (copy < 0)
        return -1;
    struct stat st{};
    if (fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != inode) {
        close(copy);
        return -1;
    }
    return copy;
}

// Keeps copy (or none, -1) as the binding's socket `which`, closing the
// one held before.
void hold(const kproc_t *rp, int which, int copy)
{
    slot_binding_t &b = slots[slot_index(rp)].binding;
    int &held = b.held_fd[which];
    if (held >= 0)
        close(held);
    held = copy;
    b.both_held.store(b.held_fd[HELD_CTRL] >= 0 && b.held_fd[HELD_IPC] >= 0,
                      std::memory_order_relaxed);
}

// The verdict on the latest control BIND, reached before the lock was taken.
struct ctrl_verdict_t {
    bool valid = false;
    sockaddr_in from{};
    vek_msg_t msg{};
    int rc = 0;
    binder_t binder{};
    int pidfd = -1;
};
ctrl_verdict_t verdict;  // control thread only

// The check itself: reads the diagnostics socket and /proc, touches no
// kernel state but the options read at start-up.
int verify_ctrl_binder(const ipc_t *ctrl, binder_t *b, int *pidfd)
{
    const vek_msg_t *m = &ctrl->vekmsg;
    *b = binder_t{m->spid, static_cast<uid_t>(-1), 0};
    *pidfd = -1;
    if (!owners_visible)
        return 0;
    sock_owner_t owner{};
    if (!owner_of(ctrl->addr, ctrl->svr_addr, &owner, kCtrlBind))
        return EBADSRCDST;
    b->uid = owner.uid;
    b->ctrl_fd = m->srcdst;
    b->ctrl_inode = owner.inode;
    // The user's binds are counted before anything of /proc is read: a
    // flood of BINDs costs one lookup each past its user's rate, however
    // many sockets it comes from.
    if (user_over_bind_rate(owner.uid)) {
        REFUSAL_IN(kCtrlBind.module, kCtrlBind.func, "user %u binds more than %d times a second: %d\n",
                   static_cast<unsigned>(owner.uid), kernel_options.max_binds_per_second, ETABLEFULL);
        return ETABLEFULL;
    }
    if (m->spid == kpid)
        return pid_owns(kpid, owner, m->srcdst) ? 0 : EBADSRCDST;  // the kernel's own tasks
    // The pidfd first: if the pid still holds the socket after it is open,
    // the pidfd is that process and not a later one with the same number.
    int fd = pidfd_for(m->spid);
    if (fd < 0 || !pid_owns(m->spid, owner, m->srcdst) || !pidfd_running(fd)) {
        if (fd >= 0)
            close(fd);
        REFUSAL_IN(kCtrlBind.module, kCtrlBind.func, "socket of port %d is not pid %d's: rcode=%d\n",
                   ntohs(ctrl->addr.sin_port), m->spid, EBADSRCDST);
        return EBADSRCDST;
    }
    *pidfd = fd;
    return 0;
}

// Drops a verdict nobody took (its request was refused before the check).
void drop_verdict()
{
    if (verdict.valid && verdict.pidfd >= 0)
        close(verdict.pidfd);
    verdict = ctrl_verdict_t{};
}

}  // namespace

void binders_init(const ipc_t *ctrl, binder_death_fn on_death)
{
    death_callback = on_death;
    sockaddr_in self = ctrl->svr_addr;
    sock_owner_t owner{};
    owners_visible = udp_socket_owner(self, self, &owner) == 0 && owner.inode != 0;
    if (!owners_visible)
        ERROR_AT("init_kernel", __LINE__,
                 "socket owners cannot be found (no UDP socket diagnostics): "
                 "bindings are not checked\n");
    int rc = pidwatch_start(binder_ended);
    if (rc != 0)
        ERROR_AT("init_kernel", __LINE__,
                 "pidfd watch not started: rcode=%d; dead processes wait for the liveness "
                 "passes\n", rc);
}

long precheck_ctrl_binder(const ipc_t *ctrl)
{
    drop_verdict();
    verdict.rc = verify_ctrl_binder(ctrl, &verdict.binder, &verdict.pidfd);
    verdict.from = ctrl->addr;
    verdict.msg = ctrl->vekmsg;
    verdict.valid = true;
    uid_t uid = verdict.binder.uid;
    return uid == static_cast<uid_t>(-1) ? LOG_UNKNOWN_USER : static_cast<long>(uid);
}

int check_ctrl_binder(const ipc_t *ctrl, binder_t *b, int *pidfd)
{
    bool same = verdict.valid && vek_same_addr(&verdict.from, &ctrl->addr) &&
                std::memcmp(&verdict.msg, &ctrl->vekmsg, sizeof verdict.msg) == 0;
    if (!same) {
        drop_verdict();
        return verify_ctrl_binder(ctrl, b, pidfd);
    }
    *b = verdict.binder;
    *pidfd = verdict.pidfd;
    int rc = verdict.rc;
    verdict = ctrl_verdict_t{};  // the pidfd is the caller's now
    return rc;
}

void record_binder(const kproc_t *rp, const binder_t &b, int pidfd)
{
    binder_t &rec = slots[slot_index(rp)].binding.binder;
    rec = b;
    rec.serial = ++last_serial;
    int copy = pidfd >= 0 && b.ctrl_fd >= 0 ? pidfd_copy_fd(pidfd, b.ctrl_fd) : -1;
    hold(rp, HELD_CTRL, copy_socket(copy, b.ctrl_inode));
    hold(rp, HELD_IPC, -1);
    if (pidfd >= 0)
        pidwatch_add(slot_index(rp), pidfd, rec.serial);
}

void forget_binder(const kproc_t *rp)
{
    slots[slot_index(rp)].binding.binder.serial = 0;
    hold(rp, HELD_CTRL, -1);
    hold(rp, HELD_IPC, -1);
    pidwatch_remove(slot_index(rp));
}

bool check_ipc_binder(const kproc_t *rp, const sockaddr_in &from, const sockaddr_in &local,
                      int named_fd)
{
    if (!owners_visible)
        return true;
    const binder_t &b = slot_of(rp)->binding.binder;
    sock_owner_t owner{};
    if (!owner_of(from, local, &owner, kIpcBind))
        return false;
    if (owner.uid == b.uid) {
        // The descriptor the binder names, copied through the pidfd of the
        // very process that made the control BIND: when it is the socket,
        // that settles it without reading /proc (the uid was checked then).
        int copy = named_fd >= 0 ? pidwatch_copy_fd(slot_index(rp), named_fd) : -1;
        copy = copy_socket(copy, owner.inode);
        if (copy >= 0 || pid_owns(b.pid, owner, named_fd)) {
            hold(rp, HELD_IPC, copy);
            return true;
        }
    }
    REFUSAL_IN(kIpcBind.module, kIpcBind.func,
               "IPC socket of port %d is not the binder's (pid %d): rcode=%d\n",
               ntohs(from.sin_port), b.pid, EBADSRCDST);
    return false;
}

kproc_t *slot_of_ctrl_addr(const sockaddr_in &from)
{
    for (kproc_t &rp : kproc)
        if (!slot_is_free(&rp) && vek_same_addr(&rp.p_ctrl_addr, &from))
            return &rp;
    return nullptr;
}

bool binder_lost_socket(const kproc_t *rp)
{
    const slot_binding_t &binding = slot_of(rp)->binding;
    const binder_t &b = binding.binder;
    if (binding.held_fd[HELD_CTRL] < 0 || b.pid <= 0 || b.pid == kpid)
        return false;  // not verified through a named descriptor, or the kernel's own
    int held = pid_holds_socket(b.pid, b.ctrl_inode, b.ctrl_fd, 0);
    return held == 0;
}

uid_t binder_uid(const kproc_t *rp)
{
    return slot_of(rp)->binding.binder.uid;
}

bool may_bind_system_names(uid_t uid)
{
    if (!owners_visible || uid == geteuid())
        return true;
    for (uid_t u : kernel_options.system_users)
        if (u == uid)
            return true;
    return false;
}

bool user_over_bind_rate(uid_t uid)
{
    struct window_t {
        long second;
        int binds;
    };
    // Users that bound within the current second; the others' entries are
    // dropped when the table grows, so it stays as small as the users.
    static std::unordered_map<uid_t, window_t> windows;
    if (!owners_visible)
        return false;
    long now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (windows.size() > 64)
        std::erase_if(windows, [now](const auto &w) { return w.second.second != now; });
    window_t &w = windows[uid];
    if (w.second != now)
        w = window_t{now, 0};
    return ++w.binds > kernel_options.max_binds_per_second;
}

bool user_at_slot_limit(uid_t uid)
{
    int limit = kernel_options.max_slots_per_user;
    if (limit == 0 || !owners_visible || uid == geteuid())
        return false;
    // A slot its user freed within the floor between generations still
    // counts: it rests for that user's recycling, and no other user can
    // have it meanwhile.
    int held = 0;
    for (int p = FIRST_USER_NR; p < NR_PROCS; p++) {
        const kproc_t *rp = proc_addr(p);
        bool counts = !slot_is_free(rp) || slot_in_generation_floor(rp);
        if (counts && slot_of(rp)->binding.binder.uid == uid)
            held++;
    }
    return held >= limit;
}

void binder_ended(int slot, int token)
{
    std::lock_guard<std::mutex> lock(kernel_mutex);
    kproc_t *rp = &kproc[slot];
    if (slot_is_free(rp) || slots[slot].binding.binder.serial != token)
        return;  // unbound meanwhile, or already a new binding
    if (death_callback != nullptr)
        death_callback(rp);
}
