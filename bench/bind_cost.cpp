// vekbench_bind: what a bind costs the kernel, and whether one user can
// make another's bind wait. Starts its own vekkernel (run it in a private
// network namespace, as bench/run.sh does) and prints three figures:
//
//   - the kernel's CPU time per ordinary bind + unbind (mnx_bind and
//     mnx_unbind), summed over all its threads from /proc/PID/task/*/schedstat;
//   - the answer time of a control BIND naming a process that holds
//     20,000 descriptors (sent from another socket, so it is refused);
//   - the answer time of an honest BIND sent behind 20 such BINDs;
//   - honest binds (bind + unbind, through the call library) while another
//     user (nobody, when the bench runs as root) floods the control channel
//     with 40,000 BINDs a second naming pid 1 from fresh sockets: how many
//     were lost and their p50 and p99, against a kernel started as
//     `./vek start` starts it (default options, logs through veklogcap).
//
//   vekbench_bind [--bindir DIR] [--binds N]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bind_flood.h"
#include "vek/kcall.h"
#include "vek/vekipc.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int kHoarded = 20000;  // descriptors of the process the BINDs name
constexpr int kAhead = 20;       // such BINDs ahead of the honest one

// The kernel's CPU time so far, in nanoseconds: every thread's first
// schedstat field.
long long kernel_cpu_ns(pid_t kernel)
{
    std::string dir = "/proc/" + std::to_string(kernel) + "/task";
    long long sum = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        in >> ns;
        sum += ns;
    }
    closedir(d);
    return sum;
}

pid_t start_kernel(const std::string &bindir)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // No bind-rate cap: the ordinary binds here come faster than a user's.
        execl((bindir + "/vekkernel").c_str(), "vekkernel", "--max-binds-per-second", "1000000",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// An ordinary process's bind and unbind, through the call library.
bool bind_unbind(int i)
{
    vek_proc_t me{};
    me.p_pid = getpid();
    snprintf(me.p_name, sizeof me.p_name, "MX%05d", i % 100000);
    if (ipc_open(&me) != 0)
        return false;
    bool ok = mnx_bind(&me) == 0 && mnx_unbind(&me) == 0;
    ipc_close(&me);
    return ok;
}

// A child that holds kHoarded descriptors and waits; its pid.
pid_t hoarder()
{
    pid_t pid = fork();
    if (pid == 0) {
        rlimit r{kHoarded + 100, kHoarded + 100};
        setrlimit(RLIMIT_NOFILE, &r);
        for (int i = 0; i < kHoarded; i++)
            if (dup(STDIN_FILENO) < 0)
                break;
        pause();
        _exit(0);
    }
    return pid;
}

int udp_socket()
{
    return socket(AF_INET, SOCK_DGRAM, 0);
}

void send_bind(int fd, pid_t spid)
{
    vek_msg_t m{};
    m.code = BIND;
    m.spid = spid;
    strncpy(m.mnxmsg.m_u.m_m3.m3ca1, "MXbench", VEK_NAME_LEN);
    sockaddr_in k{};
    k.sin_family = AF_INET;
    k.sin_port = htons(VEK_CTRL_PORT);
    k.sin_addr.s_addr = inet_addr(VEK_HOST);
    sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&k), sizeof k);
}

// Waits for the answer on fd; its time since start in ms, or -1.
double answer_ms(int fd, bench_clock::time_point start)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0)
        return -1;
    vek_msg_t m;
    recv(fd, &m, sizeof m, 0);
    return std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The value at fraction q of the sorted times (nearest rank), or -1.
double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    if (v.empty())
        return -1;
    size_t at = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999) - 1;
    return v[std::min(at, v.size() - 1)];
}

constexpr long kFloodRate = 40000;  // the control flood's BINDs a second
constexpr int kFloodHonest = 90;    // honest processes bound during it (92 user slots)

// A kernel as `./vek start` runs it: default options, its lines through
// veklogcap into files of logdir (capped at 64 MiB each).
pid_t start_logged_kernel(const std::string &bindir, const std::string &logdir)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::string cap = bindir + "/veklogcap", kern = bindir + "/vekkernel";
        execl(cap.c_str(), "veklogcap", "--max", "67108864", (logdir + "/kernel.out").c_str(),
              (logdir + "/kernel.err").c_str(), "--", kern.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The flood, from a child (as nobody when the bench is root); its rate sent
// goes to fd.
pid_t start_bind_flood(long ms, int fd)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        auto start = bench_clock::now();
        long sent = bind_flood(kFloodRate, ms);
        double secs = std::chrono::duration<double>(bench_clock::now() - start).count();
        dprintf(fd, "%.0f\n", sent / secs);
        _exit(0);
    }
    return pid;
}

// Honest binds under the control flood: lost, p50, p99 and the flood's rate.
void measure_bind_flood(const std::string &bindir)
{
    char logdir[] = "/tmp/vekbench-bindflood-XXXXXX";
    if (mkdtemp(logdir) == nullptr)
        return;
    pid_t kernel = start_logged_kernel(bindir, logdir);
    for (int i = 0; i < 100 && !bind_unbind(i); i++)
        usleep(50000);  // until the kernel answers
    int fds[2];
    if (pipe(fds) != 0)
        return;
    pid_t flood = start_bind_flood(6000, fds[1]);
    close(fds[1]);
    usleep(1000000);  // the flood in full swing
    // Honest processes bind and stay bound (a slot given back rests 60 ms
    // before its next generation: rebinding in a loop would measure that).
    std::vector<double> ms;
    int lost = 0;
    static vek_proc_t honest[kFloodHonest];
    for (int i = 0; i < kFloodHonest; i++) {
        vek_proc_t &me = honest[i];
        me = vek_proc_t{};
        me.p_pid = getpid();
        snprintf(me.p_name, sizeof me.p_name, "MX%05d", i);
        auto t = bench_clock::now();
        if (ipc_open(&me) == 0 && mnx_bind(&me) == 0)
            ms.push_back(std::chrono::duration<double, std::milli>(bench_clock::now() - t).count());
        else
            lost++;
    }
    for (vek_proc_t &me : honest) {
        if (me.p_endpoint != 0)
            mnx_unbind(&me);
        ipc_close(&me);
    }
    char rate[32] = "";
    ssize_t n = read(fds[0], rate, sizeof rate - 1);
    rate[n > 0 ? n : 0] = '\0';
    close(fds[0]);
    waitpid(flood, nullptr, 0);
    double load[1] = {-1};
    getloadavg(load, 1);
    printf("honest binds under a %ld/s control flood (BINDs naming pid 1 from fresh sockets, "
           "%s): lost %d of %d, p50 %.2f ms, p99 %.2f ms, max %.2f ms; flood sent %.0f/s; "
           "load average %.2f\n",
           kFloodRate, geteuid() == 0 ? "user nobody" : "the bench's user", lost, kFloodHonest,
           quantile(ms, 0.5), quantile(ms, 0.99), ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()),
           atof(rate), load[0]);
    kill(kernel, SIGTERM);
    waitpid(kernel, nullptr, 0);
    std::string rm = std::string("rm -rf ") + logdir;
    if (system(rm.c_str()) != 0)
        fprintf(stderr, "vekbench_bind: %s left behind\n", logdir);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string bindir = ".";
    int binds = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--bindir")
            bindir = argv[i + 1];
        else if (a == "--binds")
            binds = atoi(argv[i + 1]);
    }
    // The call library's lines would cost the bench, not the kernel.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    pid_t kernel = start_kernel(bindir);
    for (int i = 0; i < 100 && !bind_unbind(i); i++)
        usleep(50000);  // until the kernel answers
    for (int i = 0; i < 50; i++)
        bind_unbind(i);  // warm
    long long before = kernel_cpu_ns(kernel);
    int done = 0;
    for (int i = 0; i < binds; i++)
        done += bind_unbind(i);
    long long after = kernel_cpu_ns(kernel);
    printf("kernel CPU per bind+unbind: %.3f ms (%d of %d)\n",
           (after - before) / 1e6 / (done > 0 ? done : 1), done, binds);

    pid_t hoard = hoarder();
    usleep(500000);
    std::vector<double> refused;
    int fd = udp_socket();
    for (int i = 0; i < 20; i++) {
        auto t = bench_clock::now();
        send_bind(fd, hoard);
        refused.push_back(answer_ms(fd, t));
    }
    printf("BIND naming a process with %d descriptors: median %.2f ms, max %.2f ms\n", kHoarded,
           median(refused), *std::max_element(refused.begin(), refused.end()));

    std::vector<double> honest;
    for (int round = 0; round < 10; round++) {
        std::vector<int> ahead(kAhead);
        for (int &a : ahead)
            a = udp_socket();
        int own = udp_socket();
        auto t = bench_clock::now();
        for (int a : ahead)
            send_bind(a, hoard);
        send_bind(own, getpid());
        honest.push_back(answer_ms(own, t));
        for (int a : ahead) {
            answer_ms(a, t);
            close(a);
        }
        close(own);
    }
    printf("honest BIND behind %d of them: median %.2f ms, max %.2f ms\n", kAhead, median(honest),
           *std::max_element(honest.begin(), honest.end()));
    kill(hoard, SIGKILL);
    kill(kernel, SIGTERM);
    waitpid(hoard, nullptr, 0);
    waitpid(kernel, nullptr, 0);
    measure_bind_flood(bindir);
    return 0;
}
