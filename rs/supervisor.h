// What vekrs does with its services: starts them as its children, restarts
// those that end after a growing backoff, gives up on those that end too
// often, pings those with a heartbeat and ends them in order on TERM.
#pragma once

#include <sys/types.h>

#include <deque>
#include <vector>

#include "service_file.h"
#include "vek/vekminix.h"

namespace rs {

struct Service {
    ServiceSpec desc;
    pid_t pid = 0;
    int state = RS_STARTING;
    int restarts = 0;
    int last_end = RS_END_NONE;
    int last_status = 0;
    bool hung = false;          // rs killed it for missed heartbeats
    long started_ms = 0;
    long restart_at_ms = 0;     // in RS_BACKOFF: when it starts again
    int backoff_ms = 0;         // the pause before the next restart
    std::deque<long> restart_times;  // restarts within the window
    long next_ping_ms = 0;
    bool awaiting_pong = false;
    int misses = 0;
};

long now_ms();

class Supervisor {
public:
    // self pings the services (its descriptor is rs's own).
    Supervisor(std::vector<ServiceSpec> descs, vek_proc_t *self);

    void start_all();
    // Reaps every child that has ended and decides what follows.
    void reap();
    // A notification from endpoint: a heartbeat answer if it is a service's.
    void pong(int endpoint);
    // Restarts, pings and the shutdown's steps that are due.
    void run_due();
    // Milliseconds until the next thing is due; -1 when nothing is.
    long next_due_ms() const;

    // TERM: ends the services one by one, the last started first.
    void begin_shutdown();
    bool shut_down() const;

    int count() const { return int(services_.size()); }
    // The RS_LIST answer for service i.
    rs_entry_t entry(int i) const;

private:
    void start(Service &s);
    void ended(Service &s, int status);
    void restart_due(Service &s);
    void ping_due(Service &s);
    void stop_next();

    std::vector<Service> services_;
    vek_proc_t *self_;
    bool shutting_down_ = false;
    int stopping_ = -1;          // index of the service being ended
    long kill_at_ms_ = 0;        // when it gets SIGKILL if still running
};

}  // namespace rs
