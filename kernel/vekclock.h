// The clock task's replaceable seams and a view of its counters, so that the
// tick arithmetic (notifications, resynchronisation, catch-up) can be driven
// without waiting for the interval timer.
#pragma once

// The host's wall-clock seconds; walltime() reads through it.
using clock_source_t = int (*)();
extern clock_source_t clock_time_source;

// How a due notification reaches the system task; do_clocktick() calls it.
using clock_notify_t = void (*)();
extern clock_notify_t clock_notify;

// The clock's counters, as the tick leaves them.
struct clock_state_t {
    int realtime;      // seconds counted since the clock started
    int next_timeout;  // realtime at which the next notification is due
    int init_time;     // wall-clock seconds when the clock started
    int sync_count;    // ticks left until the next resynchronisation
};

clock_state_t clock_state();
// Sets the counters at once (tests start from a chosen state with it).
void clock_set_state(const clock_state_t &s);
// Resets the counters as init_clock does, without a timer or a bind.
void clock_reset();
