// The flood figure: vekstorm's unpaced mode sends hostile datagrams at both
// kernel ports at a set rate, from another user's sockets when the bench
// runs as root, while echo clients make checked sendrec round trips through
// the kernel; the figures are the rate actually sent, whether honest traffic
// lost anything, and the honest round trips' times. vekstorm starts a kernel of its own, so this
// runs when the benchmark's kernel has stopped.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench.h"

namespace vekbench {

namespace {

// Runs argv with its standard output read into out (its standard error goes
// where the benchmark's children write); its exit code, or -1.
int run_captured(const std::string &log, char *const argv[], std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        int err = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (err > STDERR_FILENO) {
            dup2(err, STDERR_FILENO);
            close(err);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The number after "key=" in line, or -1.
double field(const std::string &line, const char *key)
{
    std::string k = std::string(" ") + key + "=";
    size_t at = line.find(k);
    return at == std::string::npos ? -1 : atof(line.c_str() + at + k.size());
}

bool says_ok(const std::string &line, const char *key)
{
    return line.find(std::string(" ") + key + "=ok") != std::string::npos;
}

}  // namespace

Flood measure_flood(const Setup &s, long rate, int secs)
{
    Flood f;
    f.rate_asked = rate;
    f.secs = secs;
    std::string storm = s.bindir + "/vekstorm";
    if (access(storm.c_str(), X_OK) != 0) return f;
    // Another user's flood needs root (the storm's sockets are made as
    // nobody); otherwise the storm is the bench's own user's.
    std::string uid = geteuid() == 0 ? "65534" : std::to_string(geteuid());
    std::string args[] = {storm, "--window", "0", "--rate", std::to_string(rate),
                          "--count", std::to_string(rate * secs), "--trips", "200",
                          "--storm-uid", uid, "--bin", s.bindir};
    constexpr int kArgs = sizeof args / sizeof args[0];
    char *argv[kArgs + 1] = {};
    for (int i = 0; i < kArgs; ++i) argv[i] = args[i].data();
    std::string out;
    int rc = run_captured(s.log, argv, &out);
    size_t at = out.find("STORM ");
    if (at == std::string::npos) return f;
    std::string line = out.substr(at, out.find('\n', at) - at);
    f.measured = true;
    f.rate_sent = field(line, "storm_rate");
    f.round_trips = long(field(line, "round_trips"));
    f.good = long(field(line, "good"));
    f.client_runs = long(field(line, "client_runs"));
    f.bad_runs = long(field(line, "bad_runs"));
    f.storm_uid = long(field(line, "storm_uid"));
    f.honest_p50_ms = field(line, "honest_p50_ms");
    f.honest_p99_ms = field(line, "honest_p99_ms");
    f.honest_max_ms = field(line, "honest_max_ms");
    f.nothing_lost = rc == 0 && says_ok(line, "rebind") && says_ok(line, "table") &&
                     says_ok(line, "result") && f.bad_runs == 0 && f.good == f.round_trips;
    return f;
}

IpcFlood measure_ipc_flood(const Setup &s, const char *kind, int users, long rate, int secs)
{
    IpcFlood f;
    f.kind = kind;
    f.users = users;
    f.rate_asked = rate;
    std::string tool = s.bindir + "/vekipcflood";
    if (access(tool.c_str(), X_OK) != 0) return f;
    std::string args[] = {tool, "--bin", s.bindir, "--kind", kind, "--users", std::to_string(users),
                          "--rate", std::to_string(rate), "--secs", std::to_string(secs)};
    constexpr int kArgs = sizeof args / sizeof args[0];
    char *argv[kArgs + 1] = {};
    for (int i = 0; i < kArgs; ++i) argv[i] = args[i].data();
    std::string out;
    run_captured(s.log, argv, &out);
    size_t at = out.find("IPCFLOOD ");
    if (at == std::string::npos) return f;
    std::string line = out.substr(at, out.find('\n', at) - at);
    f.measured = true;
    f.as_root = field(line, "as_root") == 1;
    f.rate_sent = field(line, "rate_sent");
    f.host_drops = long(field(line, "host_drops"));
    f.calls = long(field(line, "calls"));
    f.lost = long(field(line, "lost"));
    f.after_ok = says_ok(line, "after");
    f.p50_ms = field(line, "p50_ms");
    f.p99_ms = field(line, "p99_ms");
    f.max_ms = field(line, "max_ms");
    size_t load = line.find(" loadavg=");
    if (load != std::string::npos) f.loadavg = line.substr(load + 9);
    return f;
}

}  // namespace vekbench
