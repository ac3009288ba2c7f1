// Error lines about datagrams the kernel refuses or drops, summarised per
// place: of the lines written at one place within a second, whatever their
// source, the first is written in full and the others are counted into one
// line "... N more like this". A flood of hostile datagrams then costs a
// line per second and place, not a line each, however many sockets it
// comes from. Each thread keeps its own table: no lock.
#include <time.h>

#include "transport.h"
#include "logshare.h"
#include "vek/veklog.h"
#include "vek/vekproto.h"

namespace {

constexpr int PLACES = 64;  // places summarised at once, per thread

// One place's lines in the current second.
struct repeat_t {
    bool used;
    const char *module;
    const char *func;
    unsigned line;
    long second;
    int more;  // lines counted, not written
};

thread_local repeat_t repeats[PLACES];
// Whether an entry may hold counted lines: without any, a flush has nothing
// to write and skips the scan (it runs before every wait for a request).
thread_local bool any_counted;

long monotonic_second()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long>(ts.tv_sec);
}

// Writes the summary of r's counted lines, if any.
void summarise(repeat_t &r)
{
    if (r.more > 0)
        vek_log_error(r.module, r.func, r.line, "... %d more like this\n", r.more);
    r.more = 0;
}

// The entry of (func, line), or the one to take for it: a free one, else
// the one idle longest (its count is written out first).
repeat_t &entry_for(const char *func, unsigned line)
{
    repeat_t *victim = nullptr;
    for (repeat_t &r : repeats) {
        if (r.used && r.line == line && r.func == func)
            return r;
        bool better = victim == nullptr || (victim->used && (!r.used || r.second < victim->second));
        if (better)
            victim = &r;
    }
    summarise(*victim);
    victim->used = false;
    return *victim;
}

}  // namespace

long (*refusal_seconds)() = monotonic_second;

bool refusal_repeated(const char *module, const char *func, unsigned line)
{
    long second = refusal_seconds();
    repeat_t &r = entry_for(func, line);
    if (r.used && r.second == second) {
        r.more++;
        any_counted = true;
        return true;
    }
    summarise(r);
    r = repeat_t{true, module, func, line, second, 0};
    return false;
}

void flush_refusals()
{
    log_share_flush(false);  // the users' summarised traces, likewise
    if (!any_counted)
        return;
    long second = refusal_seconds();
    any_counted = false;
    for (repeat_t &r : repeats) {
        if (r.used && r.second != second)
            summarise(r);
        any_counted = any_counted || r.more > 0;
    }
}
