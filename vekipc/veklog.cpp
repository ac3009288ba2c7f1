// The logging facility: one whole line per write, prefixed with the module
// (as the source file declared it), the function and the line. Formatting takes
// no lock; a thread in a batch gathers its lines and writes them together.
// Nothing here touches stdio or takes a lock that a program thread could
// hold, so every line may be written from a signal handler.
#include "vek/veklog.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "veklog_choice.h"
#include "veklog_line.h"
#include "veklog_text.h"

namespace {

using veklog::kLineMax;
using veklog::Out;
using veklog::Site;
using veklog::to_digits;

// Each of a batch's two buffers: room for the lines of some fifty requests
// of the kernel under load, so that they share one write.
constexpr size_t kBatchMax = 64 * 1024;

// ---- formatting ---------------------------------------------------------

// One conversion of a format: flags, width, precision, length, conversion.
struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    int prec = -1;
    int len = 0;  // 0 none, 1 l, 2 ll, -1 h, -2 hh, 3 z/j/t
    char conv = 0;
};

// The arguments of a format, passed by pointer so that every helper that
// takes one moves the same list on.
struct Args {
    va_list ap;
};

// Parses the conversion after '%' at *f; false for what is left to vsnprintf
// (floating point, wide characters, %n, %p and flag mixes printf leaves open).
bool parse_conversion(const char **f, Args *a, Conversion *s) {
    const char *q = *f;
    for (;; ++q) {
        if (*q == '-') s->left = true;
        else if (*q == '0') s->zero = true;
        else if (*q == '+') s->plus = true;
        else if (*q == ' ') s->space = true;
        else if (*q == '#') s->alt = true;
        else break;
    }
    if (*q == '*') {
        s->width = va_arg(a->ap, int);
        if (s->width < 0) {
            s->left = true;
            s->width = -s->width;
        }
        ++q;
    } else {
        while (*q >= '0' && *q <= '9') s->width = s->width * 10 + (*q++ - '0');
    }
    if (*q == '.') {
        ++q;
        s->prec = 0;
        if (*q == '*') {
            s->prec = va_arg(a->ap, int);
            if (s->prec < 0) s->prec = -1;
            ++q;
        } else {
            while (*q >= '0' && *q <= '9') s->prec = s->prec * 10 + (*q++ - '0');
        }
    }
    if (*q == 'h') s->len = (q[1] == 'h') ? (++q, -2) : -1;
    else if (*q == 'l') s->len = (q[1] == 'l') ? (++q, 2) : 1;
    else if (*q == 'z' || *q == 'j' || *q == 't') s->len = 3;
    if (s->len != 0) ++q;
    s->conv = *q;
    *f = q + 1;
    switch (s->conv) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        return true;
    case 'c': case 's':
        return !s->zero && !s->alt && s->len == 0;
    default:
        return false;
    }
}

uint64_t unsigned_arg(Args *a, int len) {
    switch (len) {
    case -2: return static_cast<unsigned char>(va_arg(a->ap, unsigned));
    case -1: return static_cast<unsigned short>(va_arg(a->ap, unsigned));
    case 0: return va_arg(a->ap, unsigned);
    case 1: return va_arg(a->ap, unsigned long);
    case 2: return va_arg(a->ap, unsigned long long);
    default: return va_arg(a->ap, size_t);
    }
}

int64_t signed_arg(Args *a, int len) {
    switch (len) {
    case -2: return static_cast<signed char>(va_arg(a->ap, int));
    case -1: return static_cast<short>(va_arg(a->ap, int));
    case 0: return va_arg(a->ap, int);
    case 1: return va_arg(a->ap, long);
    case 2: return va_arg(a->ap, long long);
    default: return va_arg(a->ap, ssize_t);
    }
}

// An integer conversion, padded as printf pads it.
void put_integer(Out *o, const Conversion &s, Args *a) {
    bool is_signed = s.conv == 'd' || s.conv == 'i';
    uint64_t v;
    const char *sign = "";
    if (is_signed) {
        int64_t x = signed_arg(a, s.len);
        v = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
        sign = x < 0 ? "-" : s.plus ? "+" : s.space ? " " : "";
    } else {
        v = unsigned_arg(a, s.len);
    }
    unsigned base = (s.conv == 'x' || s.conv == 'X') ? 16 : s.conv == 'o' ? 8 : 10;
    char tmp[24];
    char *first = to_digits(v, base, s.conv == 'X', tmp + sizeof tmp);
    int nd = static_cast<int>(tmp + sizeof tmp - first);
    int prec = s.prec < 0 ? 1 : s.prec;
    int zeros = prec > nd ? prec - nd : 0;
    const char *prefix = sign;
    if (s.alt && base == 16 && v != 0) prefix = s.conv == 'X' ? "0X" : "0x";
    if (s.alt && base == 8 && zeros == 0 && (nd == 0 || *first != '0')) zeros = 1;
    int plen = static_cast<int>(strlen(prefix));
    int body = plen + zeros + nd;
    int fill = s.width > body ? s.width - body : 0;
    if (s.zero && !s.left && s.prec < 0) {
        zeros += fill;
        fill = 0;
    }
    if (!s.left) o->pad(' ', fill);
    o->put(prefix, size_t(plen));
    o->pad('0', zeros);
    o->put(first, size_t(nd));
    if (s.left) o->pad(' ', fill);
}

// The plain conversions that make up nearly every line (%d %u %X %x %ld %s),
// without flags, width or precision. 1: done, *f advanced; 0: not one of
// them, nothing taken; -1: left to vsnprintf (a null text).
int put_plain(Out *o, const char **f, Args *a) {
    const char *q = *f;
    bool is_long = *q == 'l' && q[1] != 'l';
    if (is_long) ++q;
    char conv = *q;
    char tmp[24], *end = tmp + sizeof tmp, *first;
    if (conv == 'd' || conv == 'i') {
        int64_t x = is_long ? va_arg(a->ap, long) : va_arg(a->ap, int);
        uint64_t v = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
        first = v == 0 ? end - 1 : to_digits(v, 10, false, end);
        if (v == 0) *first = '0';
        if (x < 0) *--first = '-';
    } else if (conv == 'u' || conv == 'x' || conv == 'X') {
        uint64_t v = is_long ? va_arg(a->ap, unsigned long) : va_arg(a->ap, unsigned);
        first = v == 0 ? end - 1 : to_digits(v, conv == 'u' ? 10 : 16, conv == 'X', end);
        if (v == 0) *first = '0';
    } else if (conv == 's' && !is_long) {
        const char *str = va_arg(a->ap, const char *);
        if (str == nullptr) return -1;  // printf's own "(null)" rules
        o->put(str, strlen(str));
        *f = q + 1;
        return 1;
    } else {
        return 0;
    }
    o->put(first, size_t(end - first));
    *f = q + 1;
    return 1;
}

// Text (bounded by the precision) or one character, padded to the width.
void put_text(Out *o, const Conversion &s, const char *text, size_t len) {
    int fill = s.width > static_cast<int>(len) ? s.width - static_cast<int>(len) : 0;
    if (!s.left) o->pad(' ', fill);
    o->put(text, len);
    if (s.left) o->pad(' ', fill);
}

// Formats into out; false when the format needs vsnprintf (nothing is then
// promised about out). *len gets the bytes written.
bool fast_format(char *out, size_t size, const char *fmt, Args *a, size_t *len) {
    Out o{out, 0, size - 1};
    for (const char *f = fmt; *f != '\0';) {
        const char *pct = strchr(f, '%');
        size_t lit = pct ? size_t(pct - f) : strlen(f);
        o.put(f, lit);
        if (!pct) break;
        f = pct + 1;
        if (*f == '%') {
            o.put('%');
            ++f;
            continue;
        }
        int plain = put_plain(&o, &f, a);
        if (plain < 0) return false;
        if (plain > 0) continue;
        Conversion s;
        if (!parse_conversion(&f, a, &s)) return false;
        if (s.conv == 'c') {
            char c = static_cast<char>(va_arg(a->ap, int));
            put_text(&o, s, &c, 1);
        } else if (s.conv == 's') {
            const char *str = va_arg(a->ap, const char *);
            if (str == nullptr) return false;  // printf's own "(null)" rules
            put_text(&o, s, str, s.prec < 0 ? strlen(str) : strnlen(str, size_t(s.prec)));
        } else {
            put_integer(&o, s, a);
        }
    }
    out[o.n] = '\0';
    *len = o.n;
    return true;
}

// ---- writing ------------------------------------------------------------

// Writes the whole buffer to fd, repeating after a signal or a short write.
// False (errno set) when a write failed.
bool write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= size_t(n);
    }
    return true;
}

// ---- where lines go -----------------------------------------------------

// A sink's descriptor before any was chosen: the first line chooses the one
// VEK_NOTICES and VEK_TRACE say (choose_from_environment).
constexpr int kNotChosen = -2;

// One place lines go: a descriptor (-1 drops them), whether a write there
// can raise SIGPIPE (a pipe or a socket), and whether it is a pipe opened
// non-blocking, whose lines are dropped (and counted) while it is full
// rather than ever making the program wait for its reader.
struct Sink {
    std::atomic<int> fd;
    std::atomic<bool> may_pipe{false};
    std::atomic<bool> unblocked{false};
    std::atomic<unsigned> dropped{0};  // lines lost to a full pipe, not yet said
    std::atomic<bool> torn{false};     // the last line written there was cut short
};

// Notices and standard-error lines: descriptors 1 and 2 once chosen by
// default; the runtime points them at its private copies (vek_log_set_fds).
Sink g_notice{kNotChosen};
Sink g_trace{kNotChosen};

bool pipe_like(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The number of lines (newlines) in buf.
unsigned lines_in(const char *buf, size_t len) {
    unsigned n = 0;
    for (const char *end = buf + len; (buf = static_cast<const char *>(memchr(buf, '\n', size_t(end - buf)))) != nullptr;
         ++buf)
        ++n;
    return n;
}

// The longest start of buf made of whole lines that a pipe takes whole or
// not at all (PIPE_BUF bytes); a single longer line, whole.
size_t whole_lines(const char *buf, size_t len) {
    if (len <= PIPE_BUF) return len;
    const void *last = memrchr(buf, '\n', PIPE_BUF);
    if (last != nullptr) return size_t(static_cast<const char *>(last) - buf) + 1;
    const void *end = memchr(buf + PIPE_BUF, '\n', len - PIPE_BUF);
    return end != nullptr ? size_t(static_cast<const char *>(end) - buf) + 1 : len;
}

// Says on a sink that had to drop lines how many, once its pipe has room
// again; false while it is still full.
bool say_dropped(Sink &sink, int fd) {
    unsigned lost = sink.dropped.exchange(0);
    if (lost == 0) return true;
    char note[160];
    int len = snprintf(note, sizeof note, "%sERROR vekipc:vek_log:%d: ... %u lines dropped: the pipe was full\n",
                       sink.torn.load() ? "\n" : "", __LINE__, lost);
    if (write(fd, note, size_t(len)) == len) {
        sink.torn.store(false);
        return true;
    }
    sink.dropped.fetch_add(lost);
    return false;
}

// Writes to a pipe that never blocks: in pieces of whole lines, each taken
// whole or not at all; what finds the pipe full is dropped and counted.
// False (errno set) when a write failed otherwise.
bool write_unblocked(Sink &sink, int fd, const char *buf, size_t len) {
    if (!say_dropped(sink, fd)) {
        sink.dropped.fetch_add(lines_in(buf, len));
        return true;
    }
    while (len > 0) {
        size_t piece = whole_lines(buf, len);
        ssize_t n = write(fd, buf, piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        if (n < 0 || size_t(n) < piece) {  // full: the rest waits for nobody
            if (n > 0) sink.torn.store(true);
            size_t done = n > 0 ? size_t(n) : 0;
            sink.dropped.fetch_add(lines_in(buf + done, len - done));
            return true;
        }
        buf += n;
        len -= size_t(n);
    }
    return true;
}

bool write_sink(Sink &sink, int fd, const char *buf, size_t len) {
    return sink.unblocked.load(std::memory_order_relaxed) ? write_unblocked(sink, fd, buf, len)
                                                          : write_all(fd, buf, len);
}

// Writes with SIGPIPE held, so that a reader that went away never ends the
// program through a line of ours (without us it might never have written
// there); a SIGPIPE that our write raised is taken back. Once the reader is
// gone the sink writes nothing more.
void write_guarded(Sink &sink, int fd, const char *buf, size_t len) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    if (!write_sink(sink, fd, buf, len) && errno == EPIPE) {
        sink.fd.store(-1);
        timespec now{0, 0};
        if (!was_pending) sigtimedwait(&pipe_set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void choose_from_environment();

void write_to(Sink &sink, const char *buf, size_t len) {
    int fd = sink.fd.load(std::memory_order_relaxed);
    if (fd == kNotChosen) {
        choose_from_environment();
        fd = sink.fd.load();
    }
    if (fd < 0) return;
    if (sink.may_pipe.load(std::memory_order_relaxed))
        write_guarded(sink, fd, buf, len);
    else
        write_all(fd, buf, len);
}

// True when a write to descriptor a lands exactly where one to b would: the
// same open file description (one file, one offset), or /dev/null twice.
// Both streams then take one write, with their lines in the order they came.
bool same_destination(int a, int b) {
    if (a < 0 || b < 0) return false;
    if (a == b) return true;
    // The Linux pid itself: under the runtime getpid answers the MINIX pid.
    pid_t self = pid_t(syscall(SYS_getpid));
    if (syscall(SYS_kcmp, self, self, 0 /* KCMP_FILE */, a, b) == 0) return true;
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
           S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev && sa.st_rdev == makedev(1, 3);
}

// Whether notices and standard-error lines share one destination. Only
// vek_log_set_fds finds it out: descriptors 1 and 2 may be redirected later
// by the program, the ones given there stay as they are.
std::atomic<bool> g_merged{false};

void set_sink(Sink &sink, int fd) {
    bool is_pipe = pipe_like(fd);
    int flags = is_pipe ? fcntl(fd, F_GETFL) : 0;
    sink.may_pipe.store(is_pipe);
    sink.unblocked.store(is_pipe && flags != -1 && (flags & O_NONBLOCK) != 0);
    sink.dropped.store(0);
    sink.torn.store(false);
    sink.fd.store(fd);
}

void point_sinks(int notice_fd, int trace_fd) {
    set_sink(g_notice, notice_fd);
    set_sink(g_trace, trace_fd);
    g_merged.store(same_destination(notice_fd, trace_fd));
}

// Whether a program chose where its lines go: 0 not yet, 1 a thread is
// choosing, 2 chosen (vek_log_set_fds, vek_log_from_environment, or the
// first line's choice from the environment).
std::atomic<int> g_choice{0};

// The first line of a program that has not chosen sends lines where
// VEK_NOTICES and VEK_TRACE say, from descriptors 1 and 2: every program on
// the libraries obeys them, and one that chooses first (vekkernel) is not
// touched. Another thread's line meanwhile waits a little for the choice (a
// signal handler that interrupted the choosing thread cannot: it writes to
// the standard stream).
void choose_from_environment() {
    int state = 0;
    if (g_choice.compare_exchange_strong(state, 1)) {
        vek_log_choose(STDOUT_FILENO, STDERR_FILENO, 0, nullptr, nullptr);
        g_choice.store(2);
        return;
    }
    for (int i = 0; i < 1000 && g_choice.load() == 1; ++i) sched_yield();
    int expected = kNotChosen;
    g_notice.fd.compare_exchange_strong(expected, STDOUT_FILENO);
    expected = kNotChosen;
    g_trace.fd.compare_exchange_strong(expected, STDERR_FILENO);
}

// ---- the thread's batch -------------------------------------------------

// A thread's gathered lines: standard-error lines in err, notices in out,
// each stream in its own order. When both streams share one destination
// (g_merged) notices go into err too, so that the file keeps the order in
// which the lines came. `busy` marks the buffers in use, so that a signal
// handler that logs meanwhile writes its line directly instead of touching a
// buffer half-updated under it. Trivially destructible: a thread that ends
// inside a batch is flushed by the key's destructor below, which needs libc
// alone (a thread_local destructor would need the C++ library).
struct Buffer {
    size_t used;
    char buf[kBatchMax];

    size_t room() const { return kBatchMax - used; }
};

struct Buffers {
    Buffer err, out;
    veklog::SiteCache sites;
};

// The buffers live outside the thread's TLS block, mapped at the thread's
// first batch: TLS is set up for every thread of a program, most of which
// never log.
struct Batch {
    int depth = 0;
    std::atomic<bool> busy{false};
    Buffers *bufs = nullptr;

    // Writes what is gathered: standard error first, then the notices.
    void flush() {
        if (bufs == nullptr) return;
        if (bufs->err.used > 0) write_to(g_trace, bufs->err.buf, bufs->err.used);
        if (bufs->out.used > 0) write_to(g_notice, bufs->out.buf, bufs->out.used);
        bufs->err.used = 0;
        bufs->out.used = 0;
    }
    bool gathered() const {
        return bufs != nullptr && (bufs->err.used > 0 || bufs->out.used > 0);
    }
};

// Initial-exec: a fixed offset from the thread pointer, where the default
// model of a shared library calls __tls_get_addr at every use (a few per
// line). Its 16 bytes fit the static TLS that the loader keeps spare for a
// library opened later (the Python package's ctypes).
thread_local Batch batch __attribute__((tls_model("initial-exec")));

void flush_at_thread_end(void *) {
    Batch &b = batch;
    if (b.busy.exchange(true)) return;
    b.flush();
    Buffers *gone = b.bufs;
    b.bufs = nullptr;
    if (gone != nullptr) munmap(gone, sizeof *gone);
}

// The key whose destructor flushes a thread that ends inside a batch. It is
// made on first use as well as at load: a library's initializers may run in
// any order, and the runtime's start-up logs from its own, so a key taken
// "at load" could otherwise still be unmade (0, which belongs to somebody
// else) when the first batch begins.
pthread_key_t g_thread_end;
pthread_once_t g_thread_end_once = PTHREAD_ONCE_INIT;

void make_thread_end_key() { pthread_key_create(&g_thread_end, flush_at_thread_end); }

pthread_key_t thread_end_key() {
    pthread_once(&g_thread_end_once, make_thread_end_key);
    return g_thread_end;
}

[[maybe_unused]] const pthread_key_t g_thread_end_at_load = thread_end_key();

// Maps the thread's buffers (zeroed); without them it writes every line at
// once.
void map_buffers(Batch &b) {
    void *m = mmap(nullptr, sizeof(Buffers), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m != MAP_FAILED) b.bufs = static_cast<Buffers *>(m);
}

// Claims this thread's buffers; false when a signal handler interrupted a
// log call of the same thread that holds them.
bool claim(Batch &b) {
    bool was = b.busy.exchange(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return !was;
}

void release(Batch &b) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    b.busy.store(false, std::memory_order_relaxed);
}

// The buffer a line of a stream is gathered in.
Buffer &buffer_for(Batch &b, bool notice) {
    return notice && !g_merged.load(std::memory_order_relaxed) ? b.bufs->out : b.bufs->err;
}

// Formats one line straight into the thread's batch when it is in one, else
// into a line of its own written at once; either way with what the thread
// learned of its sites, unless a signal handler interrupted it. now: the
// line (an error) and all that was gathered before it go out without delay.
void put_line(bool notice, const char *tag, const char *module, const char *func,
              unsigned lineno, const char *fmt, va_list ap, bool now) {
    // A line whose stream goes nowhere is not even formatted (the explorer
    // drops the kernel's lines while it serves millions of requests); one
    // whose stream is not chosen yet goes on to choose it.
    if ((notice ? g_notice : g_trace).fd.load(std::memory_order_relaxed) == -1) return;
    Batch &b = batch;
    Site at{tag, module, func, lineno};
    bool claimed = b.bufs != nullptr && claim(b);
    if (claimed && b.depth > 0) {
        Buffer &to = buffer_for(b, notice);
        if (to.room() < kLineMax) b.flush();
        to.used += veklog::format_line(to.buf + to.used, at, fmt, ap, !notice, &b.bufs->sites);
        if (now) b.flush();
        release(b);
        return;
    }
    char line[kLineMax];
    size_t len = veklog::format_line(line, at, fmt, ap, !notice, claimed ? &b.bufs->sites : nullptr);
    if (claimed) release(b);
    write_to(notice ? g_notice : g_trace, line, len);
}

void log_line(bool notice, const char *tag, const char *module, const char *func,
              unsigned lineno, const char *fmt, va_list ap, bool now) {
    int saved = errno;
    put_line(notice, tag, module, func, lineno, fmt, ap, now);
    errno = saved;
}

// Before a fork the forking thread's lines go out, so that the child does not
// write them a second time.
void flush_before_fork() { vek_log_flush(); }

[[maybe_unused]] const int fork_hook = pthread_atfork(flush_before_fork, nullptr, nullptr);

}  // namespace

extern "C" size_t vek_log_vformat(char *out, size_t size, const char *fmt, va_list ap) {
    if (size == 0) return 0;
    Args a;
    va_copy(a.ap, ap);
    size_t len = 0;
    bool done = fast_format(out, size, fmt, &a, &len);
    va_end(a.ap);
    if (!done) {
        int n = vsnprintf(out, size, fmt, ap);
        len = n < 0 ? 0 : size_t(n) < size ? size_t(n) : size - 1;
        out[len] = '\0';
    }
    return len;
}

namespace {
vek_log_trace_gate_fn trace_gate = nullptr;
}  // namespace

extern "C" void vek_log_set_trace_gate(vek_log_trace_gate_fn gate) { trace_gate = gate; }

extern "C" void vek_log_trace(const char *module, const char *func, unsigned line,
                              const char *fmt, ...) {
    if (trace_gate != nullptr && trace_gate(module, func, line) == 0) return;
    va_list ap;
    va_start(ap, fmt);
    log_line(false, "DEBUG ", module, func, line, fmt, ap, false);
    va_end(ap);
}

extern "C" void vek_log_error(const char *module, const char *func, unsigned line,
                              const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line(false, "ERROR ", module, func, line, fmt, ap, true);
    va_end(ap);
}

// A notice is written with write(2), never through the stdout stream: a
// program's buffering and its stream lock stay its own. In a batch it is
// gathered like the other lines and goes out with them.
extern "C" void vek_log_notice(const char *module, const char *func, unsigned line,
                               const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_line(true, "", module, func, line, fmt, ap, false);
    va_end(ap);
}

extern "C" void vek_log_text(const char *text) {
    int saved = errno;
    size_t len = strlen(text);
    Batch &b = batch;
    if (b.depth > 0 && b.bufs != nullptr && len <= kBatchMax && claim(b)) {
        Buffer &to = buffer_for(b, true);
        if (to.room() < len) b.flush();
        memcpy(to.buf + to.used, text, len);
        to.used += len;
        release(b);
    } else {
        write_to(g_notice, text, len);
    }
    errno = saved;
}

void vek_log_point(int notice_fd, int trace_fd) { point_sinks(notice_fd, trace_fd); }

extern "C" void vek_log_set_fds(int notice_fd, int trace_fd) {
    g_choice.store(2);
    vek_log_flush();
    point_sinks(notice_fd, trace_fd);
}

extern "C" void vek_log_batch_begin(void) {
    // The key's value only has to be non-null for its destructor to run.
    Batch &b = batch;
    if (b.depth++ > 0) return;
    if (b.bufs == nullptr) map_buffers(b);
    pthread_setspecific(thread_end_key(), &b);
}

extern "C" void vek_log_batch_end(void) {
    Batch &b = batch;
    if (b.depth > 0 && --b.depth == 0) vek_log_flush();
}

extern "C" void vek_log_flush(void) {
    Batch &b = batch;
    if (!b.gathered() || !claim(b)) return;
    int saved = errno;
    b.flush();
    errno = saved;
    release(b);
}

// The escape of one byte of outside text, or null when it stands for itself.
static const char *escape_of(unsigned char c, char (&hex)[5]) {
    switch (c) {
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
        if (c >= 0x20 && c < 0x7f) return nullptr;
        snprintf(hex, sizeof hex, "\\x%02x", c);
        return hex;
    }
}

extern "C" const char *vek_bounded_text(char *dst, unsigned dstsize, const char *src,
                                        unsigned n) {
    if (dstsize == 0) return dst;
    unsigned out = 0;
    for (unsigned i = 0; i < n && src[i] != '\0'; ++i) {
        char hex[5];
        const char *esc = escape_of(static_cast<unsigned char>(src[i]), hex);
        size_t len = esc != nullptr ? strlen(esc) : 1;
        if (out + len + 1 > dstsize) break;  // only whole escapes: none is cut in two
        if (esc != nullptr) memcpy(dst + out, esc, len);
        else dst[out] = src[i];
        out += static_cast<unsigned>(len);
    }
    dst[out] = '\0';
    return dst;
}
