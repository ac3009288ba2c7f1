// Each user's share of the kernel's trace lines (see logshare.h).
#include "logshare.h"

#include <time.h>

#include <cstdint>

#include <atomic>
#include <mutex>

#include "vek/veklog.h"

VEK_LOG_MODULE("main");

log_share_t::user_t &log_share_t::user(long uid, long now)
{
    // Users are unique in the table: the one asked for last is the answer
    // a scan would give (a request's lines are all one user's).
    if (users_[last_user_].uid == uid)
        return users_[last_user_];
    // A new user takes a free entry, else the one quiet longest.
    user_t *slot = nullptr;
    for (user_t &u : users_) {
        if (u.uid == uid) {
            last_user_ = static_cast<int>(&u - users_);
            return u;
        }
        bool better = slot == nullptr || (slot->uid != LOG_NO_USER &&
                                          (u.uid == LOG_NO_USER || u.last_second < slot->last_second));
        if (better)
            slot = &u;
    }
    *slot = user_t{uid, now, 0};
    competing_at_ = -1;
    changes_++;
    last_user_ = static_cast<int>(slot - users_);
    return *slot;
}

unsigned log_share_t::place_hint_of(long uid, const char *func, unsigned line)
{
    uintptr_t key = reinterpret_cast<uintptr_t>(func) ^ (uintptr_t(line) * 2654435761u) ^
                    (static_cast<uintptr_t>(uid) * 40503u);
    return static_cast<unsigned>((key ^ (key >> 9)) % (PLACES * 2));
}

log_share_t::place_t *log_share_t::place(long uid, const char *module, const char *func,
                                         unsigned line)
{
    // A (user, place) is in the table at most once (admit writes one only
    // where none was found), so a hinted match is the scan's answer.
    unsigned char &hint = place_hint_[place_hint_of(uid, func, line)];
    place_t *hinted = &places_[hint];
    if (hinted->uid == uid && hinted->line == line && hinted->func == func &&
        hinted->module == module)
        return hinted;
    place_t *victim = &places_[0];
    for (place_t &p : places_) {
        if (p.uid == uid && p.line == line && p.func == func && p.module == module) {
            hint = static_cast<unsigned char>(&p - places_);
            return &p;
        }
        bool better = victim->more > 0 && (p.more == 0 || p.second < victim->second);
        if (better)
            victim = &p;
    }
    // The victim is about to hold this (user, place).
    hint = static_cast<unsigned char>(victim - places_);
    return victim;
}

int log_share_t::competing(long now) const
{
    // The count moves only when a second does: the clock's, or a user's.
    if (competing_at_ == now)
        return competing_n_;
    int n = 0;
    bool unknown = false;
    for (const user_t &u : users_)
        if (u.uid != LOG_NO_USER && now - u.last_second < LOG_COMPETE_SECONDS) {
            n++;
            unknown = unknown || u.uid == LOG_UNKNOWN_USER;
        }
    competing_at_ = now;
    competing_n_ = n;
    competing_unknown_ = unknown;
    return n;
}

int log_share_t::rivals(long uid, long now) const
{
    int others = competing(now) - 1;
    // The sources not known yet compete with every user, so that a flood of
    // them is summarised; but no user competes with them: every bind's
    // first line is theirs, and a user alone would otherwise never be.
    if (uid != LOG_UNKNOWN_USER && competing_unknown_)
        others--;
    return others;
}

bool log_share_t::admit(long uid, const char *module, const char *func, unsigned line, long now)
{
    if (uid == LOG_NO_USER)
        return true;
    user_t &u = user(uid, now);
    if (u.last_second != now) {
        u.last_second = now;
        u.lines = 0;
        competing_at_ = -1;
        changes_++;
    }
    int others = rivals(uid, now);
    if (others <= 0 || u.lines < LOG_LINES_PER_SECOND / (others + 1)) {
        u.lines++;
        return true;
    }
    place_t *p = place(uid, module, func, line);
    bool same = p->uid == uid && p->line == line && p->func == func && p->module == module;
    if (!same || p->second != now) {
        if (p->more > 0 && evicted_.more > 0)
            evicted_.more += p->more;
        else if (p->more > 0)
            evicted_ = *p;
        *p = place_t{uid, module, func, line, now, 0};
    }
    p->more++;
    return false;
}

namespace {

std::mutex share_mutex;  // the threads that trace share one bookkeeping
log_share_t share;
// Whether a line was counted since the last flush: without one, the flush
// (before every wait for a request) takes no lock.
std::atomic<bool> any_counted{false};
thread_local long current_user = LOG_NO_USER;

long coarse_second()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long>(ts.tv_sec);
}

void emit_summary(long uid, const char *module, const char *func, unsigned line, int count)
{
    // Written past the gate: a summary is never itself summarised.
    long saved = current_user;
    current_user = LOG_NO_USER;
    vek_log_trace(module, func, line, "... %d more like this from user %ld\n", count, uid);
    current_user = saved;
}

// share.changes() as last seen under the lock, for the threads' fast path.
std::atomic<unsigned> share_changes{0};
// The user this thread last found alone, in which second, and the
// bookkeeping's changes then: until one of the three moves, that user's
// lines are written without the lock. (A user that appears meanwhile moves
// the changes; its first lines of that second may see the old answer.)
struct alone_t {
    long uid = LOG_NO_USER;
    long second = -1;
    unsigned changes = 0;
};
thread_local alone_t alone;

int gate(const char *module, const char *func, unsigned line)
{
    if (current_user == LOG_NO_USER)
        return 1;
    long now = coarse_second();
    if (alone.uid == current_user && alone.second == now &&
        alone.changes == share_changes.load(std::memory_order_relaxed))
        return 1;
    std::lock_guard<std::mutex> lock(share_mutex);
    bool admitted = share.admit(current_user, module, func, line, now);
    share_changes.store(share.changes(), std::memory_order_relaxed);
    if (admitted && share.rivals(current_user, now) <= 0)
        alone = alone_t{current_user, now, share.changes()};
    if (admitted)
        return 1;
    any_counted.store(true, std::memory_order_relaxed);
    return 0;
}

}  // namespace

void log_share_set_user(long uid) { current_user = uid; }

long log_share_user() { return current_user; }

void log_share_install() { vek_log_set_trace_gate(gate); }

void log_share_flush(bool every)
{
    if (!any_counted.load(std::memory_order_relaxed))
        return;
    struct pending_t {
        long uid;
        const char *module, *func;
        unsigned line;
        int count;
    } out[log_share_t::PLACES + 1];
    int n = 0;
    {
        std::lock_guard<std::mutex> lock(share_mutex);
        bool looked = share.summaries(coarse_second(), every,
                                      [&](long uid, const char *m, const char *f, unsigned l, int c) {
                                          if (n <= log_share_t::PLACES)
                                              out[n++] = pending_t{uid, m, f, l, c};
                                      });
        // Counts of the current second wait for its end (and are still
        // there when nothing was looked at).
        if (looked)
            any_counted.store(share.counting(), std::memory_order_relaxed);
    }
    // Written without the lock: the lines go through the gate.
    for (int i = 0; i < n; i++)
        emit_summary(out[i].uid, out[i].module, out[i].func, out[i].line, out[i].count);
}
