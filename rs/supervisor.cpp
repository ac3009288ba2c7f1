// The services' life in vekrs. Each service runs as a child of rs in a
// session of its own: a Ctrl-C at rs's terminal reaches rs alone, which then
// ends the services in order, and a killed rs leaves them running.
#include "supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vek/kcall.h"
#include "vek/veklog.h"

VEK_LOG_MODULE("vekrs");

namespace rs {

namespace {

constexpr int kMissesToKill = 3;       // heartbeats unanswered before SIGKILL
constexpr long kStableMs = 1000;       // after this long up, the backoff starts over
constexpr long kStopGraceMs = 2000;    // TERM, then KILL after this long

// "signal 9 (SIGKILL)", "status 1", "hung: 3 heartbeats missed"
std::string how_it_ended(const Service &s) {
    char text[64];
    if (s.last_end == RS_END_HUNG)
        snprintf(text, sizeof text, "hung (%d heartbeats missed), killed", kMissesToKill);
    else if (s.last_end == RS_END_SIGNAL)
        snprintf(text, sizeof text, "killed by signal %d (SIG%s)", s.last_status,
                 sigabbrev_np(s.last_status) ? sigabbrev_np(s.last_status) : "?");
    else
        snprintf(text, sizeof text, "exited with status %d", s.last_status);
    return text;
}

// The command line and environment of s, made before the fork: the child
// of a threaded process calls nothing that may take a lock.
struct Launch {
    std::vector<std::string> env_text;
    std::vector<char *> argv, envp;

    explicit Launch(const Service &s) {
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "VEK_SERVICE_NAME=", 17) != 0) env_text.push_back(*e);
        env_text.push_back("VEK_SERVICE_NAME=" + s.desc.name);
        for (const std::string &a : s.desc.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string &e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// In the child: its own session, a plain signal mask, none of rs's
// descriptors (rs's sockets are rs's alone), then the command.
[[noreturn]] void exec_service(const Launch &l) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    close_range(3, ~0U, 0);
    execvpe(l.argv[0], l.argv.data(), l.envp.data());
    const char *parts[] = {"vekrs: cannot run ", l.argv[0], "\n"};
    for (const char *part : parts)
        if (write(STDERR_FILENO, part, strlen(part)) < 0) break;
    _exit(127);
}

bool wants_restart(const Service &s) {
    if (s.desc.restart == Restart::always) return true;
    if (s.desc.restart == Restart::never) return false;
    return !(s.last_end == RS_END_EXIT && s.last_status == 0);
}

// Restarts within the window, the old ones dropped.
int recent_restarts(Service &s, long now) {
    while (!s.restart_times.empty() && now - s.restart_times.front() >= s.desc.window_ms)
        s.restart_times.pop_front();
    return int(s.restart_times.size());
}

}  // namespace

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

Supervisor::Supervisor(std::vector<ServiceSpec> descs, vek_proc_t *self) : self_(self) {
    for (ServiceSpec &desc : descs) {
        Service s;
        s.desc = std::move(desc);
        s.backoff_ms = s.desc.backoff_ms;
        services_.push_back(std::move(s));
    }
}

void Supervisor::start(Service &s) {
    Launch launch(s);
    pid_t pid = fork();
    if (pid == 0) exec_service(launch);
    s.started_ms = now_ms();
    s.awaiting_pong = false;
    s.misses = 0;
    s.hung = false;
    s.next_ping_ms = s.started_ms + s.desc.heartbeat_ms;
    if (pid < 0) {
        ERROR_LINE("fork for %s: errno=%d\n", s.desc.name.c_str(), errno);
        s.pid = 0;
        s.last_end = RS_END_EXIT;
        s.last_status = 127;
        ended(s, -1);
        return;
    }
    s.pid = pid;
    // Without a heartbeat rs cannot tell when it serves: it counts as running.
    s.state = s.desc.heartbeat_ms > 0 ? RS_STARTING : RS_RUNNING;
}

void Supervisor::start_all() {
    for (Service &s : services_) {
        start(s);
        NOTICE("%s started as pid %d (endpoint %d)\n", s.desc.name.c_str(), int(s.pid), s.desc.endpoint);
    }
}

void Supervisor::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (Service &s : services_) {
            if (s.pid != pid) continue;
            s.pid = 0;
            if (s.hung) {
                s.last_end = RS_END_HUNG;
                s.last_status = SIGKILL;
            } else if (WIFSIGNALED(status)) {
                s.last_end = RS_END_SIGNAL;
                s.last_status = WTERMSIG(status);
            } else {
                s.last_end = RS_END_EXIT;
                s.last_status = WEXITSTATUS(status);
            }
            ended(s, status);
        }
    }
}

// What follows the end of s: nothing while shutting down, else a restart
// after its backoff, or an end of trying.
void Supervisor::ended(Service &s, int) {
    long now = now_ms();
    if (shutting_down_) {
        NOTICE("%s ended: %s\n", s.desc.name.c_str(), how_it_ended(s).c_str());
        s.state = RS_DONE;
        stop_next();
        return;
    }
    if (!wants_restart(s)) {
        NOTICE("%s ended: %s; not restarted (restart policy)\n", s.desc.name.c_str(),
               how_it_ended(s).c_str());
        s.state = RS_DONE;
        return;
    }
    if (recent_restarts(s, now) >= s.desc.limit) {
        NOTICE("%s ended: %s; given up after %d restarts in %ld ms, its name is free\n",
               s.desc.name.c_str(), how_it_ended(s).c_str(), s.desc.limit, long(s.desc.window_ms));
        s.state = RS_GIVEN_UP;
        return;
    }
    if (now - s.started_ms >= kStableMs) s.backoff_ms = s.desc.backoff_ms;
    s.state = RS_BACKOFF;
    s.restart_at_ms = now + s.backoff_ms;
}

void Supervisor::restart_due(Service &s) {
    int waited = s.backoff_ms;
    s.backoff_ms = std::min(s.backoff_ms * 2, s.desc.backoff_max_ms);
    s.restarts++;
    s.restart_times.push_back(now_ms());
    start(s);
    NOTICE("%s %s; restarted as pid %d after %d ms, restart %d\n", s.desc.name.c_str(),
           how_it_ended(s).c_str(), int(s.pid), waited, s.restarts);
}

// A ping a period; one still unanswered at the next is a miss.
void Supervisor::ping_due(Service &s) {
    if (s.awaiting_pong && ++s.misses >= kMissesToKill) {
        NOTICE("%s (pid %d) missed %d heartbeats: SIGKILL\n", s.desc.name.c_str(), int(s.pid), s.misses);
        s.hung = true;
        kill(s.pid, SIGKILL);  // a stopped process ignores TERM
        s.next_ping_ms = 0;
        return;
    }
    message ping;
    memset(&ping, 0, sizeof ping);
    mnx_notify(s.desc.endpoint, &ping, self_);
    s.awaiting_pong = true;
    s.next_ping_ms = now_ms() + s.desc.heartbeat_ms;
}

void Supervisor::pong(int endpoint) {
    for (Service &s : services_) {
        if (s.desc.endpoint != endpoint || s.pid == 0) continue;
        s.awaiting_pong = false;
        s.misses = 0;
        if (s.state == RS_STARTING) s.state = RS_RUNNING;
    }
}

void Supervisor::run_due() {
    long now = now_ms();
    for (Service &s : services_) {
        if (s.state == RS_BACKOFF && !shutting_down_ && now >= s.restart_at_ms) restart_due(s);
        else if (s.pid != 0 && !s.hung && !shutting_down_ && s.desc.heartbeat_ms > 0 &&
                 now >= s.next_ping_ms)
            ping_due(s);
    }
    if (shutting_down_ && stopping_ >= 0 && now >= kill_at_ms_ && services_[size_t(stopping_)].pid) {
        Service &s = services_[size_t(stopping_)];
        NOTICE("%s (pid %d) did not end on TERM: SIGKILL\n", s.desc.name.c_str(), int(s.pid));
        kill(s.pid, SIGKILL);
        kill_at_ms_ = now + kStopGraceMs;
    }
}

long Supervisor::next_due_ms() const {
    long next = -1;
    auto consider = [&next](long at) {
        if (next < 0 || at < next) next = at;
    };
    for (const Service &s : services_) {
        if (shutting_down_) break;
        if (s.state == RS_BACKOFF) consider(s.restart_at_ms);
        else if (s.pid != 0 && !s.hung && s.desc.heartbeat_ms > 0) consider(s.next_ping_ms);
    }
    if (shutting_down_ && stopping_ >= 0) consider(kill_at_ms_);
    return next < 0 ? -1 : std::max(0L, next - now_ms());
}

void Supervisor::begin_shutdown() {
    if (shutting_down_) return;
    shutting_down_ = true;
    NOTICE("TERM: ending %d services, the last started first\n", count());
    stopping_ = count();
    stop_next();
}

// Ends the next running service before stopping_, TERM first (and CONT, so
// that a stopped one can act on it).
void Supervisor::stop_next() {
    if (stopping_ >= 0 && stopping_ < count() && services_[size_t(stopping_)].pid != 0) return;
    while (--stopping_ >= 0) {
        Service &s = services_[size_t(stopping_)];
        if (s.state == RS_BACKOFF) s.state = RS_DONE;
        if (s.pid == 0) continue;
        s.state = RS_STOPPING;
        kill(s.pid, SIGTERM);
        kill(s.pid, SIGCONT);
        kill_at_ms_ = now_ms() + kStopGraceMs;
        return;
    }
}

bool Supervisor::shut_down() const { return shutting_down_ && stopping_ < 0; }

rs_entry_t Supervisor::entry(int i) const {
    const Service &s = services_[size_t(i)];
    rs_entry_t e;
    memset(&e, 0, sizeof e);
    memcpy(e.name, s.desc.name.data(), std::min(s.desc.name.size(), sizeof e.name));
    e.pid = s.pid;
    e.endpoint = s.desc.endpoint;
    e.state = int16_t(s.state);
    e.last_end = int16_t(s.last_end);
    e.last_status = s.last_status;
    e.restarts = s.restarts;
    return e;
}

}  // namespace rs
