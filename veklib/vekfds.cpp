// The runtime's own descriptors: where its lines go (private copies of
// descriptors 1 and 2 taken at start, or VEK_NOTICES) and its sockets. All
// sit at high numbers, close-on-exec, so that the program's descriptors stay
// its own: the runtime never writes to or reads from a descriptor that the
// program opened.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "vek/vekipc.h"
#include "vek/veklib.h"
#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekmnx");

namespace vekrt {

namespace {

constexpr int kReserved = 32;  // descriptors kept below the limit for the runtime

// The lowest number the runtime's descriptors take: just under the soft
// limit, where a program that opens files never gets to.
int high_base() {
    rlimit lim{};
    rlim_t top = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
    if (top > 65536) top = 65536;
    return top > kReserved + 3 ? int(top) - kReserved : 3;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Where notices go, as VEK_NOTICES says: stdout (the default), stderr, none
// or the path of a file to append to. Returns a high descriptor or -1.
int notice_fd(int out, int err) {
    const char *where = getenv("VEK_NOTICES");
    if (where == nullptr || *where == '\0' || strcmp(where, "stdout") == 0) return out;
    if (strcmp(where, "stderr") == 0) return err;
    if (strcmp(where, "none") == 0) return -1;
    int fd = open(where, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        ERROR_AT("vek_before", __LINE__, "VEK_NOTICES=%s: open errno=%d\n", where, errno);
        return -1;
    }
    return to_high(fd);
}

}  // namespace

int to_high(int fd) {
    if (fd < 0) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, high_base());
    if (high < 0) return fd;  // no room up there: keep it where it is
    close(fd);
    return high;
}

int open_channels() {
    int rcode = ipc_open(&mnxproc);
    if (rcode != 0) return rcode;
    mnxproc.kipc.socket = to_high(mnxproc.kipc.socket);
    mnxproc.sipc.socket = mnxproc.ripc.socket = to_high(mnxproc.sipc.socket);
    return 0;
}

void take_log_fds() {
    int out = is_open(STDOUT_FILENO) ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    int err = is_open(STDERR_FILENO) ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, high_base()) : -1;
    vek_log_set_fds(out, err);  // so that a bad VEK_NOTICES is reported there
    int notices = notice_fd(out, err);
    vek_log_set_fds(notices, err);
    if (out >= 0 && out != notices) close(out);
}

}  // namespace vekrt
