// Where a program's lines go, as VEK_NOTICES and VEK_TRACE say: one choice
// for every program on the libraries (the runtime's, vekpm's, a program on
// the call library alone). A file named there is opened the safe way: never
// through a symlink, created 0600, and refused when another user owns it (it
// would collect someone else's lines, or take them into a file the user
// cannot read); a pipe is kept non-blocking, so that a reader that stops
// reading never holds the program up (the facility drops lines instead).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vek/veklog.h"
#include "veklog_choice.h"

VEK_LOG_MODULE("vekipc");

namespace {

// Says on standard error why a file named by var is not used. err is the
// errno of a failed open, 0 otherwise.
void refuse_file(const char *var, const char *where, const char *why, const char *instead, int err = 0) {
    if (err != 0)
        ERROR_AT("vek_log_from_environment", __LINE__, "%s=%s: %s (errno %d); using %s instead\n", var, where, why,
                 err, instead);
    else
        ERROR_AT("vek_log_from_environment", __LINE__, "%s=%s: %s; using %s instead\n", var, where, why, instead);
}

bool is_pipe(const struct stat &st) { return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode); }

// Why lines may not go to the file st describes, or null when they may: a
// character device (/dev/null, a terminal) of anyone; a regular file, a pipe
// or a socket only of the user's own (another user's FIFO would take the
// lines, and could stop reading to hold the program up). via_link: reached
// through a symbolic link (/dev/stderr), where only a stream will do.
const char *refusal(const struct stat &st, bool via_link) {
    if (S_ISCHR(st.st_mode)) return nullptr;
    bool own = st.st_uid == geteuid();
    if (is_pipe(st)) return own ? nullptr : "a pipe of another user, refused";
    if (via_link) return "a symbolic link to a file, refused";
    if (!S_ISREG(st.st_mode)) return "not a file, refused";
    return own ? nullptr : "owned by another user, refused";
}

// The descriptor at or above min_fd (close-on-exec), fd itself when there is
// no room up there.
int at_or_above(int fd, int min_fd) {
    if (fd >= min_fd) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, min_fd);
    if (high < 0) return fd;
    close(fd);
    return high;
}

// Opens where, to append to; -1 after saying why on standard error. A
// symbolic link is followed only to a stream (/dev/stderr names one),
// nothing is created through one.
int open_log_file(const char *var, const char *where, const char *instead, int min_fd) {
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    bool via_link = false;
    int fd = open(where, flags | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ELOOP) {
        via_link = true;
        fd = open(where, flags);
    }
    if (fd < 0) {
        refuse_file(var, where, via_link ? "a symbolic link to nothing usable, refused" : "cannot open", instead,
                    errno);
        return -1;
    }
    struct stat st;
    const char *why = fstat(fd, &st) == 0 ? refusal(st, via_link) : "cannot tell what it is, refused";
    if (why != nullptr) {
        close(fd);
        refuse_file(var, where, why, instead);
        return -1;
    }
    if (!is_pipe(st)) fcntl(fd, F_SETFL, O_APPEND);  // a file or a device: written as usual
    return at_or_above(fd, min_fd);
}

// Where the lines of var go: the standard stream (the default, and the
// fallback), the other one, none (-1) or a file to append to.
int destination(const char *var, int out, int err, int standard, int min_fd) {
    const char *where = getenv(var);
    const char *instead = standard == out ? "standard output" : "standard error";
    if (where == nullptr || *where == '\0') return standard;
    if (strcmp(where, "stdout") == 0) return out;
    if (strcmp(where, "stderr") == 0) return err;
    if (strcmp(where, "none") == 0) return -1;
    int fd = open_log_file(var, where, instead, min_fd);
    return fd >= 0 ? fd : standard;
}

}  // namespace

void vek_log_choose(int out, int err, int min_fd, int *notice_fd, int *trace_fd) {
    vek_log_point(out, err);  // a refused file is said on standard error
    int notices = destination("VEK_NOTICES", out, err, out, min_fd);
    int trace = destination("VEK_TRACE", out, err, err, min_fd);
    vek_log_point(notices, trace);
    if (notice_fd != nullptr) *notice_fd = notices;
    if (trace_fd != nullptr) *trace_fd = trace;
}

extern "C" void vek_log_from_environment(int out, int err, int min_fd, int *notice_fd, int *trace_fd) {
    vek_log_set_fds(out, err);  // what a batch gathered goes out first; the choice is made
    vek_log_choose(out, err, min_fd, notice_fd, trace_fd);
}
