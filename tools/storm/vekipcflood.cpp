// vekipcflood --bin DIR [--users N] [--rate R] [--secs S] [--kind requests|notify]
//             [--first-uid U]
//
// The IPC channel's flood fixture. Starts its own vekkernel and vekpm (the
// ports must be free: run it in a network namespace of its own), then N
// flooding processes, each bound as a MINIX process under a Linux user of
// its own (U, U+1, ...; needs root, else all are this user's), that send
// R/N datagrams a second each for S seconds from their bound IPC sockets:
//   requests  a request of a code no channel serves, answered by the kernel
//             (so every one served costs it a datagram), never waited for;
//   notify    NOTIFY to pm, through the call library.
// Meanwhile an honest process of one more user (U-1) makes GETPID calls to
// pm one after another; when the flood has ended it makes one more, which
// pm answers only if it was not left blocked.
//
// Prints one line:
//   IPCFLOOD kind=K users=N as_root=0|1 rate_asked=R rate_sent=X host_drops=D
//            calls=C answered=A lost=L failed=E p50_ms=.. p99_ms=.. max_ms=.. after=ok|lost
//            loadavg=..
// host_drops is what the host dropped meanwhile: the growth of the kernel's
// IPC socket's drop counter and of the loopback input backlog's (a rate
// above what this machine receives; the backlog's drops can hit any
// datagram, an honest one or pm's too, which the protocol does not resend);
// lost counts honest calls never answered, failed the error of one that
// was refused. Exits 0 when no honest
// call was lost and the call after the flood was answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storm_procs.h"
#include "vek/kcall.h"
#include "vek/vekminix.h"

using namespace vekstorm;

namespace {

struct options_t {
    std::string bin;
    int users = 17;
    long rate = 100000;
    int secs = 5;
    bool notify = false;
    long first_uid = 30000;
};

// What the children report, in memory shared with them.
constexpr long kMaxCalls = 1 << 20;
struct shared_t {
    std::atomic<int> stop;        // the flood is over: the honest loop ends
    std::atomic<long> sent;       // flood datagrams sent, all flooders
    std::atomic<long> started;    // honest calls made
    std::atomic<long> answered;   // honest calls answered
    std::atomic<int> after;       // the call after the flood was answered
    std::atomic<int> failed;      // the call that ended the loop: its error
    long latency_us[kMaxCalls];
};

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Becomes Linux user uid (root only); false when it cannot.
bool become(long uid)
{
    if (geteuid() != 0)
        return true;
    gid_t g = static_cast<gid_t>(uid);
    uid_t u = static_cast<uid_t>(uid);
    if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0)
        return false;
    // The kernel reads the binder's /proc entries to check its sockets.
    prctl(PR_SET_DUMPABLE, 1);
    return true;
}

// Forks a child that becomes uid, binds as name, writes one byte to ready
// and waits for go to close; then runs body. Its pid.
struct pipes_t {
    int ready[2], go[2];
};
template <typename Body>
pid_t spawn(long uid, const std::string &name, const pipes_t &p, Body body)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The go pipe ends (EOF) only when the fixture closes the last writer.
    close(p.go[1]);
    close(p.ready[0]);
    // The call library's trace lines are not this fixture's output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    static vek_proc_t me;
    bool ok = become(uid);
    // Set after the change of user, which clears it: no child outlives the
    // fixture.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char c = ok && mnx_open(name.c_str(), &me) == 0 ? '+' : '-';
    if (write(p.ready[1], &c, 1) != 1 || c != '+')
        _exit(2);
    close(p.ready[1]);
    while (read(p.go[0], &c, 1) > 0) {
    }
    _exit(body(&me));
}

// A request no channel serves, from the flooder's bound IPC socket.
vek_msg_t flood_request(const vek_proc_t *me)
{
    vek_msg_t m{};
    m.code = 7;
    m.spid = getpid();
    m.seq = me->pseq;
    m.p_nr = me->p_nr;
    m.p_endpoint = me->p_endpoint;
    m.srcdst = me->p_endpoint;
    return m;
}

// Sends n datagrams of the flood; how many the host took.
int send_burst(vek_proc_t *me, bool notify, int n)
{
    if (notify) {
        int k = 0;
        for (message m{}; k < n && mnx_notify(PM_PROC_NR, &m, me) == 0; k++) {
        }
        return k;
    }
    enum { CHUNK = 64 };
    static vek_msg_t m[CHUNK];
    static mmsghdr h[CHUNK];
    static iovec iov[CHUNK];
    n = std::min(n, static_cast<int>(CHUNK));
    for (int i = 0; i < n; i++) {
        m[i] = flood_request(me);
        iov[i] = iovec{&m[i], sizeof m[i]};
        h[i] = mmsghdr{};
        h[i].msg_hdr.msg_name = &me->sipc.addr;
        h[i].msg_hdr.msg_namelen = sizeof me->sipc.addr;
        h[i].msg_hdr.msg_iov = &iov[i];
        h[i].msg_hdr.msg_iovlen = 1;
    }
    int k = sendmmsg(me->ripc.socket, h, static_cast<unsigned>(n), 0);
    return k < 0 ? 0 : k;
}

// Reads and forgets the answers waiting on the flooder's socket, so that
// its own receive buffer never overflows.
void drop_answers(const vek_proc_t *me)
{
    static char buf[64][VEK_MSG_SIZE];
    static mmsghdr h[64];
    static iovec iov[64];
    for (int i = 0; i < 64; i++) {
        iov[i] = iovec{buf[i], sizeof buf[i]};
        h[i] = mmsghdr{};
        h[i].msg_hdr.msg_iov = &iov[i];
        h[i].msg_hdr.msg_iovlen = 1;
    }
    while (recvmmsg(me->ripc.socket, h, 64, MSG_DONTWAIT, nullptr) > 0) {
    }
}

// A flooder's life: rate datagrams a second for secs seconds, paced every
// millisecond.
int flood(vek_proc_t *me, shared_t *sh, bool notify, double rate, int secs)
{
    long long start = now_ns(), end = start + secs * 1000000000LL;
    long sent = 0;
    for (long long t = start; t < end; t = now_ns()) {
        long due = static_cast<long>(rate * static_cast<double>(t - start) / 1e9) - sent;
        while (due > 0) {
            int k = send_burst(me, notify, static_cast<int>(std::min(due, 64L)));
            if (k <= 0)
                break;
            sent += k;
            due -= k;
            sh->sent += k;
        }
        if (!notify)
            drop_answers(me);
        timespec tick{0, 1000000};
        nanosleep(&tick, nullptr);
    }
    return 0;
}

// One GETPID call to pm; true when answered, else its error in sh->failed.
bool getpid_call(vek_proc_t *me, shared_t *sh)
{
    message m{};
    m.m_type = MNX_GETPID;
    int rc = mnx_sendrec(PM_PROC_NR, &m, me);
    if (rc != 0)
        sh->failed = rc;
    return rc == 0;
}

// The honest process: calls while the flood lasts, then one more.
int honest(vek_proc_t *me, shared_t *sh)
{
    while (!sh->stop) {
        long i = sh->started++;
        long long t = now_ns();
        if (!getpid_call(me, sh))
            return 1;
        if (i < kMaxCalls)
            sh->latency_us[i] = static_cast<long>((now_ns() - t) / 1000);
        sh->answered++;
    }
    if (!getpid_call(me, sh))
        return 1;
    sh->after = 1;
    return 0;
}

// The drop counter of the kernel's IPC socket (127.0.0.222:8001) in
// /proc/net/udp, or -1.
long kernel_socket_drops()
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" DE00007F:1F41 ") == std::string::npos)
            continue;
        size_t end = line.find_last_not_of(" \n");
        size_t start = line.find_last_of(' ', end);
        return atol(line.c_str() + start + 1);
    }
    return -1;
}

// Datagrams the host dropped before any socket: the per-CPU input backlog
// of the loopback device overflowing (/proc/net/softnet_stat, second
// column, summed over the CPUs; the host's, not this namespace's).
long backlog_drops()
{
    std::ifstream in("/proc/net/softnet_stat");
    std::string line;
    long sum = 0;
    while (std::getline(in, line)) {
        unsigned long processed = 0, dropped = 0;
        if (sscanf(line.c_str(), "%lx %lx", &processed, &dropped) == 2)
            sum += static_cast<long>(dropped);
    }
    return sum;
}

std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + "," + five + "," + fifteen;
}

double percentile_ms(std::vector<long> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return static_cast<double>(v[i]) / 1000.0;
}

// Waits up to ms for pid to end; true when it did (reaped).
bool reap(pid_t pid, int ms)
{
    for (long long end = now_ns() + ms * 1000000LL; now_ns() < end;) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        timespec tick{0, 10000000};
        nanosleep(&tick, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

bool parse(int argc, char **argv, options_t *o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--bin") o->bin = v;
        else if (a == "--users") o->users = atoi(v);
        else if (a == "--rate") o->rate = atol(v);
        else if (a == "--secs") o->secs = atoi(v);
        else if (a == "--kind") o->notify = std::string(v) == "notify";
        else if (a == "--first-uid") o->first_uid = atol(v);
        else return false;
    }
    return argc % 2 == 1 && !o->bin.empty() && o->users > 0 && o->rate > 0 && o->secs > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    options_t o;
    if (!parse(argc, argv, &o)) {
        fprintf(stderr, "usage: vekipcflood --bin DIR [--users N] [--rate R] [--secs S] "
                        "[--kind requests|notify] [--first-uid U]\n");
        return 2;
    }
    if (!kernel_ports_free()) {
        fprintf(stderr, "vekipcflood: the kernel's ports are taken; run in a network namespace\n");
        return 2;
    }
    std::string dir = std::filesystem::temp_directory_path() / ("vekipcflood." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    proc_t kernel, pm;
    kernel.start({o.bin + "/vekkernel"}, dir + "/kernel.out");
    if (!kernel.wait_for("VEKKERNEL IPC server initialized", 5000)) {
        fprintf(stderr, "vekipcflood: the kernel did not start\n");
        return 2;
    }
    pm.start({o.bin + "/vekpm"}, dir + "/pm.out", dir + "/pm.err");
    if (!pm.wait_for("vekpm bound as pm", 5000)) {
        fprintf(stderr, "vekipcflood: pm did not start\n");
        return 2;
    }

    auto *sh = static_cast<shared_t *>(
        mmap(nullptr, sizeof(shared_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pipes_t p;
    if (sh == MAP_FAILED || pipe(p.ready) != 0 || pipe(p.go) != 0)
        return 2;
    std::vector<pid_t> flooders;
    for (int i = 0; i < o.users; i++)
        flooders.push_back(spawn(o.first_uid + i, "MXfl" + std::to_string(i), p, [&](vek_proc_t *me) {
            return flood(me, sh, o.notify, double(o.rate) / o.users, o.secs);
        }));
    pid_t honest_pid =
        spawn(o.first_uid - 1, "MXhonest", p, [&](vek_proc_t *me) { return honest(me, sh); });
    close(p.go[0]);
    close(p.ready[1]);
    int bound = 0;
    for (char c; bound <= o.users && read(p.ready[0], &c, 1) == 1 && c == '+';)
        bound++;
    if (bound <= o.users) {
        fprintf(stderr, "vekipcflood: %d of %d processes bound\n", bound, o.users + 1);
        close(p.go[1]);
        for (pid_t f : flooders)
            reap(f, 1000);
        reap(honest_pid, 1000);
        return 2;
    }

    std::string load = loadavg();
    long drops_before = kernel_socket_drops() + backlog_drops();
    long long start = now_ns();
    close(p.go[1]);
    for (pid_t p : flooders)
        reap(p, (o.secs + 10) * 1000);
    double secs = static_cast<double>(now_ns() - start) / 1e9;
    long drops = kernel_socket_drops() + backlog_drops() - drops_before;
    sh->stop = 1;
    reap(honest_pid, 10000);

    std::vector<long> lat(sh->latency_us, sh->latency_us + std::min(sh->answered.load(), kMaxCalls));
    long lost = sh->started - sh->answered;
    printf("IPCFLOOD kind=%s users=%d as_root=%d rate_asked=%ld rate_sent=%.0f host_drops=%ld "
           "calls=%ld answered=%ld lost=%ld failed=%d p50_ms=%.3f p99_ms=%.3f max_ms=%.3f after=%s loadavg=%s\n",
           o.notify ? "notify" : "requests", o.users, geteuid() == 0 ? 1 : 0, o.rate,
           static_cast<double>(sh->sent) / secs, drops, sh->started.load(), sh->answered.load(), lost, sh->failed.load(),
           percentile_ms(lat, 0.5), percentile_ms(lat, 0.99), percentile_ms(lat, 1.0),
           sh->after ? "ok" : "lost", load.c_str());
    fflush(stdout);
    pm.stop();
    kernel.stop();
    if (lost == 0 && sh->after)
        std::filesystem::remove_all(dir);
    else
        fprintf(stderr, "vekipcflood: the kernel's and pm's output kept in %s\n", dir.c_str());
    return lost == 0 && sh->after ? 0 : 1;
}
