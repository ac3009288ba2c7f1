// The logging facility: one whole line per write, prefixed with the module
// (the source file's base name), the function and the line.
#include "vek/veklog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kLineMax = 1024;

// "vekipc/vekipc.cpp" -> "vekipc": directory and extension dropped.
size_t module_name(const char *file, char *out, size_t size) {
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    const char *dot = strrchr(base, '.');
    size_t len = dot ? size_t(dot - base) : strlen(base);
    if (len >= size) len = size - 1;
    memcpy(out, base, len);
    out[len] = '\0';
    return len;
}

// Formats prefix + text into line; returns the length (cut at kLineMax - 1).
size_t format_line(char *line, const char *tag, const char *file, const char *func,
                   unsigned lineno, const char *fmt, va_list ap) {
    char module[64];
    module_name(file, module, sizeof module);
    int n = snprintf(line, kLineMax, "%s%s:%s:%u: ", tag, module, func, lineno);
    if (n < 0) return 0;
    size_t used = size_t(n) < kLineMax ? size_t(n) : kLineMax - 1;
    int m = vsnprintf(line + used, kLineMax - used, fmt, ap);
    if (m > 0) used += size_t(m) < kLineMax - used ? size_t(m) : kLineMax - used - 1;
    return used;
}

// Writes the whole buffer to fd, repeating after a signal or a short write.
void write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        buf += n;
        len -= size_t(n);
    }
}

void to_stderr(const char *tag, const char *file, const char *func, unsigned lineno,
               const char *fmt, va_list ap) {
    int saved = errno;
    char line[kLineMax];
    size_t len = format_line(line, tag, file, func, lineno, fmt, ap);
    write_all(STDERR_FILENO, line, len);
    errno = saved;
}

}  // namespace

extern "C" void vek_log_trace(const char *file, const char *func, unsigned line,
                              const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    to_stderr("DEBUG ", file, func, line, fmt, ap);
    va_end(ap);
}

extern "C" void vek_log_error(const char *file, const char *func, unsigned line,
                              const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    to_stderr("ERROR ", file, func, line, fmt, ap);
    va_end(ap);
}

// Notices go through the stdout stream, so that they keep their place among
// the program's own output when it is piped, and are flushed at once.
extern "C" void vek_log_notice(const char *file, const char *func, unsigned line,
                               const char *fmt, ...) {
    int saved = errno;
    char text[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_line(text, "", file, func, line, fmt, ap);
    va_end(ap);
    fwrite(text, 1, len, stdout);
    fflush(stdout);
    errno = saved;
}

extern "C" const char *vek_bounded_text(char *dst, unsigned dstsize, const char *src,
                                        unsigned n) {
    if (dstsize == 0) return dst;
    unsigned i = 0;
    for (; i < n && i + 1 < dstsize && src[i] != '\0'; ++i) dst[i] = src[i];
    dst[i] = '\0';
    return dst;
}
