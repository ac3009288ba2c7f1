// veklogcap: runs a program with its standard output and error going to two
// log files whose size is capped. A file that reaches the cap is renamed to
// FILE.1 (replacing the previous one) and started afresh, so each log takes
// at most twice the cap on disk however much the program writes.
//
//   veklogcap [--max BYTES] OUT_FILE ERR_FILE -- PROGRAM [ARG...]
//
// The program is exec'd in this very process, so the caller's "$!" is the
// program's pid; the logger runs in a detached grandchild that ends when the
// program's last writer closes the pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr long DEFAULT_MAX = 64L << 20;  // 64 MiB per file before rotating

// One capped log file fed by one pipe.
struct CappedLog {
    std::string path;
    int in = -1;   // read end of the pipe
    int out = -1;  // the open log file
    long size = 0;
};

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool open_log(CappedLog &log)
{
    log.out = open(log.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    log.size = 0;
    return log.out >= 0;
}

// Keeps the current file as FILE.1 (the one before it is dropped).
bool rotate(CappedLog &log)
{
    close(log.out);
    std::rename(log.path.c_str(), (log.path + ".1").c_str());
    return open_log(log);
}

// The length of the part of p[0..n) that fits in room bytes and ends a
// line; 0 when no line end fits.
size_t whole_lines(const char *p, size_t n, size_t room)
{
    for (size_t i = std::min(n, room); i > 0; --i)
        if (p[i - 1] == '\n')
            return i;
    return 0;
}

// Appends n bytes, rotating whenever they would pass max; each file is cut
// after a line end, so lines stay whole (only a line longer than the cap
// itself is split).
bool append(CappedLog &log, const char *p, size_t n, long max)
{
    while (log.size + static_cast<long>(n) > max) {
        size_t room = static_cast<size_t>(max - log.size);
        size_t head = whole_lines(p, n, room);
        if (head == 0 && log.size == 0)
            head = room;
        if (!write_all(log.out, p, head) || !rotate(log))
            return false;
        p += head;
        n -= head;
    }
    log.size += static_cast<long>(n);
    return write_all(log.out, p, n);
}

// Copies both pipes into their files until both are closed.
void log_until_closed(CappedLog logs[2], long max)
{
    char buf[65536];
    int open_pipes = 2;
    while (open_pipes > 0) {
        pollfd fds[2] = {{logs[0].in, POLLIN, 0}, {logs[1].in, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (logs[i].in < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(logs[i].in, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !append(logs[i], buf, static_cast<size_t>(n), max)) {
                close(logs[i].in);
                logs[i].in = -1;
                --open_pipes;
            }
        }
    }
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: veklogcap [--max BYTES] OUT_FILE ERR_FILE -- PROGRAM [ARG...]\n");
    std::exit(2);
}

// Starts the logger in a grandchild of its own session (so that the
// program never has to reap it) and returns in the program's process.
void start_logger(CappedLog logs[2], const int pipes[2][2], long max)
{
    pid_t child = fork();
    if (child < 0) {
        std::perror("veklogcap: fork");
        std::exit(1);
    }
    if (child == 0) {
        if (fork() != 0)
            _exit(0);
        setsid();
        // Hold no descriptor of the caller's (a pipe of a test runner would
        // otherwise stay open as long as the program runs).
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        for (int i = 0; i < 2; ++i) {
            close(pipes[i][1]);
            logs[i].in = pipes[i][0];
        }
        log_until_closed(logs, max);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char **argv)
{
    long max = DEFAULT_MAX;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--max") == 0) {
        char *end = nullptr;
        max = std::strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || max <= 0)
            usage();
        i += 2;
    }
    if (argc - i < 4 || std::strcmp(argv[i + 2], "--") != 0)
        usage();
    CappedLog logs[2] = {{argv[i]}, {argv[i + 1]}};
    int pipes[2][2];
    for (int k = 0; k < 2; ++k) {
        if (!open_log(logs[k]) || pipe(pipes[k]) != 0) {
            std::fprintf(stderr, "veklogcap: %s: %s\n", logs[k].path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    start_logger(logs, pipes, max);
    for (int k = 0; k < 2; ++k) {
        dup2(pipes[k][1], k + 1);
        close(pipes[k][0]);
        close(pipes[k][1]);
        close(logs[k].out);
    }
    execvp(argv[i + 3], argv + i + 3);
    std::fprintf(stderr, "veklogcap: %s: %s\n", argv[i + 3], std::strerror(errno));
    return 127;
}
