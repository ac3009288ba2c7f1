// vekbench_getpid: times getpid calls, one by one, and writes each call's
// nanoseconds to a file for vekbench. Run under vekrun, getpid is the
// runtime's (a sendrec to the process manager); run alone, it is libc's.
//
//   vekbench_getpid COUNT OUTFILE
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr int kWarmup = 2000;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vekbench_getpid COUNT OUTFILE\n");
        return 2;
    }
    int count = atoi(argv[1]);
    if (count < 1) return 2;
    pid_t first = getpid();
    for (int i = 0; i < kWarmup; ++i)
        if (getpid() != first) return 3;  // an answer that changed is no answer
    std::vector<int64_t> ns(size_t(count), 0);
    for (int i = 0; i < count; ++i) {
        int64_t t0 = now_ns();
        pid_t pid = getpid();
        ns[size_t(i)] = now_ns() - t0;
        if (pid != first) return 3;
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 4;
    size_t bytes = ns.size() * sizeof ns[0];
    bool ok = write(fd, ns.data(), bytes) == ssize_t(bytes);
    close(fd);
    return ok ? 0 : 4;
}
