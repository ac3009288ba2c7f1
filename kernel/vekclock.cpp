// The clock task: counts one second per SIGALRM, keeps the count in step with
// the host clock every 60 ticks, and notifies the system task every ten.
//
// The tick runs on the kernel's signal thread (veksignal.cpp), never in a
// signal handler. Its counters are guarded by clock_mutex; realtime is also
// an atomic so that get_uptime() reads it from any thread without the lock.
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "tasks.h"
#include "vek/kcall.h"
#include "vek/veklog.h"
#include "vekclock.h"

VEK_LOG_MODULE("vekclock");

vek_proc_t vekck;

namespace {

constexpr int NOTIFY_PERIOD = 10;  // ticks between two notifications
constexpr int sync_secs = 60;      // ticks between two resynchronisations

// Guards the counters below and vekck after init. Held across the clock's
// MINIX calls (its bind, its notifications), which the kernel's other
// threads serve under kernel_mutex: none of them ever takes clock_mutex
// (get_uptime reads the atomic), so the two never wait for each other.
std::mutex clock_mutex;
std::atomic<int> realtime{0};
int next_timeout = NOTIFY_PERIOD;
int init_time = 0;
int sync_count = sync_secs;

// Seconds part of the time of day.
int host_seconds()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int>(tv.tv_sec);
}

// Notifies the system task from the clock's own descriptor; the kernel fills
// in the notification itself, so the message carries nothing of meaning.
void notify_systask()
{
    message m{};
    mnx_notify(SYSTEM, &m, &vekck);
}

// Counters to their start values. Caller holds clock_mutex.
void reset_counters()
{
    realtime.store(0);
    next_timeout = NOTIFY_PERIOD;
    init_time = walltime();
    sync_count = sync_secs;
}

}  // namespace

clock_source_t clock_time_source = host_seconds;
clock_notify_t clock_notify = notify_systask;

// Host wall-clock time in whole seconds, from the replaceable source.
int walltime()
{
    return clock_time_source();
}

// Seconds counted by the clock since it started; safe from any thread.
int get_uptime()
{
    return realtime.load();
}

// Starts the clock: counters, timer, then the "clock" binding (-3). The
// binding is made under clock_mutex so that the first tick that notifies
// sees a finished vekck. 0, or the result of the step that failed: a clock
// without its timer or its binding would never notify the system task.
int init_clock()
{
    TRACE("Initializing clock task...\n");
    std::lock_guard<std::mutex> lock(clock_mutex);
    reset_counters();
    if (int rc = set_clock_handler(); rc != 0)
        return rc;
    return bind_task(&vekck, "clock", task_lines_t{vek_log_module_, __func__, "vekminix"});
}

// Makes sure SIGALRM reaches the signal thread, then starts the 1-second
// interval timer. 0, or -1 when either step failed.
int set_clock_handler()
{
    TRACE("\n");
    if (start_signal_thread() != 0) {
        ERROR_LINE("sigaction rcode=%d\n", -1);
        return -1;
    }
    itimerval tv{};
    tv.it_value.tv_sec = 1;
    tv.it_interval.tv_sec = 1;
    if (setitimer(ITIMER_REAL, &tv, nullptr) == -1) {
        ERROR_LINE("setitimer rcode=%d\n", -1);
        return -1;
    }
    return 0;
}

// One tick: count it, notify when due (catching up one notification per tick
// after a forward resynchronisation), resynchronise every 60 ticks.
void clock_handler(int)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    realtime.fetch_add(1);
    --sync_count;
    if (next_timeout <= realtime.load())
        do_clocktick();
    if (sync_count == 0) {
        sync_count = sync_secs;
        do_synclinux();
    }
}

// Notifies the system task and moves the due time on by one period (not
// from the current count). Caller holds clock_mutex.
void do_clocktick()
{
    TRACE("lnx_secs=%ld realtime=%ld\n", static_cast<long>(walltime() - init_time),
          static_cast<long>(realtime.load()));
    clock_notify();
    next_timeout += NOTIFY_PERIOD;
}

// Sets the count to the host's seconds since the clock started when they
// differ; returns those seconds. Caller holds clock_mutex.
int do_synclinux()
{
    int s = walltime() - init_time;
    if (s != realtime.load()) {
        TRACE("lnx_secs=%ld realtime=%ld\n", static_cast<long>(s),
              static_cast<long>(realtime.load()));
        realtime.store(s);
    }
    return s;
}

clock_state_t clock_state()
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    return {realtime.load(), next_timeout, init_time, sync_count};
}

void clock_set_state(const clock_state_t &s)
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    realtime.store(s.realtime);
    next_timeout = s.next_timeout;
    init_time = s.init_time;
    sync_count = s.sync_count;
}

void clock_reset()
{
    std::lock_guard<std::mutex> lock(clock_mutex);
    reset_counters();
}
