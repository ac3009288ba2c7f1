// Child processes, the shared board and the /proc readings of the harness.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "bench.h"
#include "vek/vekminix.h"

namespace vekbench {

Board *board_create() {
    void *p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) {
        perror("vekbench: mmap");
        exit(1);
    }
    // Value-initialization zeroes every counter and flag, and placement new starts the atomics'
    // lifetime inside the mapping. The memory belongs to mmap, so the pointer must not go to
    // delete.
    return new (p) Board{};
}

// Meant for the gap between runs, with no role alive: the stores are separate and several fields
// are not atomic. A go left at 1 would let the next client_loop skip its wait. Old sample_ns
// values stay, but nsamples = 0 marks them as unused.
void board_reset(Board *b) {
    b->ready = 0;
    b->go = 0;
    b->stop = 0;
    b->failed = 0;
    b->one_receiver = 0;
    for (int i = 0; i < kMaxPairs; ++i) {
        b->endpoint[i] = 0;
        b->count[i] = 0;
    }
    b->nsamples = 0;
}

namespace {

// Points stdout and stderr at the log (appending, so that the lines of many
// processes stay whole) or at /dev/null; stdin at /dev/null.
void redirect_output(const Setup &s) {
    const char *path = s.log.empty() ? "/dev/null" : s.log.c_str();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    int in = open("/dev/null", O_RDONLY);
    // Runs in the forked child, so _exit leaves the stdio buffers copied from the parent alone.
    if (fd < 0 || in < 0) _exit(120);
    dup2(in, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
    if (in > STDERR_FILENO) close(in);
}

}  // namespace

pid_t fork_role(const Setup &s, int (*fn)(Board *, int, int), Board *b, int arg1, int arg2) {
    // Text still buffered here would be copied into the child and written a second time by its own
    // flush.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        redirect_output(s);
        int rc = fn(b, arg1, arg2);
        // The exit status is reduced to 0 or 1, so a role's own code, such as client_loop's 2,
        // does not reach reap. The flag lets the other processes see the failure before anyone
        // reaps this child.
        if (rc != 0) b->failed = 1;
        fflush(nullptr);
        exit(rc == 0 ? 0 : 1);  // exit, not _exit: the log's buffered lines go out
    }
    return pid;
}

pid_t spawn_program(const Setup &s, const std::vector<std::string> &argv) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        redirect_output(s);
        std::vector<char *> args;
        // execv takes mutable pointers but leaves the strings alone; they stay valid because argv
        // outlives the call. argv needs at least one entry, and its first must be a path, since
        // execv does not search PATH.
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // A failed exec still gives the caller a valid pid; the failure shows only later, as exit
        // code 127 from reap.
        _exit(127);
    }
    return pid;
}

pid_t start_kernel(const Setup &s) {
    std::vector<std::string> argv;
    if (const char *wrap = getenv("VEKBENCH_KERNEL_WRAP")) {
        std::string w = wrap;
        // Splits the wrapper at spaces, without any quoting. In "a  b" the first word ends at 1,
        // the next search starts at 2 and finds a space there, so the empty word is skipped and
        // "b" follows from 3.
        for (size_t at = 0; at < w.size();) {
            size_t end = w.find(' ', at);
            if (end == std::string::npos) end = w.size();
            if (end > at) argv.push_back(w.substr(at, end - at));
            at = end + 1;
        }
    }
    // The bench binds far faster than any user: no cap on binds a second.
    argv.insert(argv.end(), {s.bindir + "/vekkernel", "--max-binds-per-second", "1000000"});
    pid_t k = spawn_program(s, argv);
    // Both ports must be held before the wait ends early; otherwise it gives up after 500 sleeps
    // of 10 ms, about 5 s, and the pid is returned all the same.
    for (int i = 0; i < 500 && !(port_taken(VEK_CTRL_PORT) && port_taken(VEK_IPC_PORT)); ++i)
        usleep(10000);
    usleep(500000);  // the system and clock tasks bind
    return k;
}

int reap(pid_t pid, int timeout_ms, struct rusage *usage) {
    // A pidfd turns readable the moment the child ends: no polling delay in
    // the start-up times. Without one, poll the child every 100 us.
    int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    for (int waited_us = 0;;) {
        int status = 0;
        pid_t r = wait4(pid, &status, WNOHANG, usage);
        if (r == pid || r < 0) {
            if (pfd >= 0) close(pfd);
            if (r < 0) return -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Checked after wait4, so even a timeout of 0 collects a child that has already ended.
        // With a pidfd the wait is counted in 100 ms steps: a timeout of 250 ms expires after the
        // third poll, at 300.
        if (waited_us >= timeout_ms * 1000) {
            if (pfd >= 0) close(pfd);
            stop_pid(pid);
            return -1;
        }
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            poll(&p, 1, 100);
            waited_us += 100000;
        } else {
            usleep(100);
            waited_us += 100;
        }
    }
}

void stop_pid(pid_t pid) {
    // kill would take 0 as the caller's whole process group and -1 as every process it may signal,
    // so a failed fork's pid must stop here.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool port_taken(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(VEK_HOST);
    // Probes by trying to bind: only EADDRINUSE counts as taken, other errors do not. A successful
    // probe holds the port itself until the close below.
    bool taken = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces: state is field 3,
    // utime and stime are fields 14 and 15.
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(all.substr(close_paren + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Skipping ") " puts the stream at the state field, hence the count from 3. With 100 ticks a
    // second, utime 200 and stime 50 give 2.5 s.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long long cpu_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        // The first schedstat field is the time spent on a CPU. A thread that ends between readdir
        // and the open adds nothing, and threads already gone are not in the sum.
        if (in >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

long peak_rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // strtol skips the padding and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace vekbench
