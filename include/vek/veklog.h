/* The logging facility shared by every module.
 *
 *   trace  : "DEBUG module:function:line: text" on standard error
 *   error  : "ERROR module:function:line: text" on standard error
 *   notice : "module:function:line: text" on standard output
 *
 * module is the source file's base name without its extension. Each line is
 * formatted into a local buffer and written whole; notices go through the
 * stdout stream and are flushed, so that they stay in order with a program's
 * own output when it is piped. */
#ifndef VEK_VEKLOG_H
#define VEK_VEKLOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

void vek_log_trace(const char *file, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vek_log_error(const char *file, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vek_log_notice(const char *file, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Copy at most n bytes of text that came from outside (a name, a data block)
 * into dst (size dstsize), stopping at the first zero byte: always terminated. */
const char *vek_bounded_text(char *dst, unsigned dstsize, const char *src, unsigned n);

#define TRACE(...) vek_log_trace(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define ERROR_LINE(...) vek_log_error(__FILE__, __func__, __LINE__, __VA_ARGS__)
#define NOTICE(...) vek_log_notice(__FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* VEK_VEKLOG_H */
