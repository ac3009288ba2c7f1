/* The logging facility shared by every module.
 *
 *   trace  : "DEBUG module:function:line: text" on standard error
 *   error  : "ERROR module:function:line: text" on standard error
 *   notice : "module:function:line: text" on standard output
 *
 * module is the name the system gives the module a line belongs to: each
 * source file that logs declares it once, after its includes, with
 * VEK_LOG_MODULE("main"); (a file that logs without it does not compile).
 * function is the function the line describes: __func__ by default, or the
 * name a helper passes on behalf of that function (TRACE_AT and friends).
 * A trace or error line whose text lacks its final newline gets one (a
 * notice may leave its line open on purpose). module, function and format
 * are constant texts, never rewritten: a thread knows the lines it wrote
 * before by their addresses. Each line is
 * formatted without a lock and written whole with one write(2), never through
 * stdio, so any line may be written from a signal handler.
 *
 * A thread may gather its lines and write them in a few system calls (a
 * batch): standard-error lines and notices each go out whole and in their
 * stream's order, at the end of the batch, before the thread blocks in a
 * receive (vek_log_flush), with an error line, when the thread's buffer
 * fills, before a fork and when the thread ends. Standard error is written
 * before standard output. Outside a batch every line is written at once. */
#ifndef VEK_VEKLOG_H
#define VEK_VEKLOG_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void vek_log_trace(const char *module, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vek_log_error(const char *module, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void vek_log_notice(const char *module, const char *func, unsigned line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Where lines go: notices to notice_fd, trace and error lines to trace_fd
 * (-1: nowhere), whatever VEK_NOTICES and VEK_TRACE say (a program that
 * calls neither this nor vek_log_from_environment gets their choice, from
 * descriptors 1 and 2, at its first line). When the two are one
 * open file (one descriptor duplicated) or both /dev/null, a batch gathers
 * the lines of both streams together and writes them in one system call, in
 * the order they came; the caller does not redirect them afterwards. */
void vek_log_set_fds(int notice_fd, int trace_fd);
/* Points the lines where VEK_NOTICES (notices) and VEK_TRACE (trace and
 * error lines) say: "stdout" (out), "stderr" (err), "none", or a file to
 * append to; unset or empty, notices go to out and the others to err. A
 * file is opened the safe way: never through a symbolic link (one to a
 * stream, such as /dev/stderr, is followed), created 0600, refused when
 * another user owns it (a pipe or socket too; a character device of anyone
 * is fine); a refused file is said on err and its stream's default used. A
 * pipe is written without blocking: while it is full lines are dropped, and
 * their number is said once it has room again. Opened files take
 * descriptors at or above min_fd, close-on-exec. The descriptors chosen go
 * to *notice_fd and *trace_fd (-1: none) when those are not null.
 * Every program on the libraries makes this choice by itself, from
 * descriptors 1 and 2, before its first line, unless it chose first (with
 * vek_log_set_fds, as vekkernel does, or by calling this). */
void vek_log_from_environment(int out, int err, int min_fd, int *notice_fd, int *trace_fd);
/* A program's say over its trace lines: called before each one is written,
 * with the line's place; 0 leaves the line out (the gate has counted it,
 * and writes its own summary). Null (the default): every line is written.
 * Set once, before the threads that trace start. */
typedef int (*vek_log_trace_gate_fn)(const char *module, const char *func, unsigned line);
void vek_log_set_trace_gate(vek_log_trace_gate_fn gate);

/* Writes text as it is, where notices go (the end of an open notice line). */
void vek_log_text(const char *text);

/* Start gathering this thread's standard-error lines; batches nest. */
void vek_log_batch_begin(void);
/* End the innermost batch; the outermost one writes what was gathered. */
void vek_log_batch_end(void);
/* Write this thread's gathered lines now (nothing when there are none).
 * Every blocking receive calls it, so that no line waits on a peer. */
void vek_log_flush(void);

/* The formatter behind every line: writes at most size - 1 bytes of fmt with
 * its arguments into out, always terminated, exactly as vsnprintf would, and
 * returns the number of bytes written (not the length it would have had). */
size_t vek_log_vformat(char *out, size_t size, const char *fmt, va_list ap);

/* Copy at most n bytes of text that came from outside (a name, a data block)
 * into dst (size dstsize), stopping at the first zero byte: always terminated.
 * Every byte that is not printable ASCII is written as an escape (\n, \r, \t,
 * \xHH; a backslash as \\), so that outside text can neither end a log line
 * nor drive the operator's terminal. What does not fit is left out, never
 * half an escape; VEK_ESCAPED_SIZE(n) bytes of room always suffice. */
const char *vek_bounded_text(char *dst, unsigned dstsize, const char *src, unsigned n);
#define VEK_ESCAPED_SIZE(n) (4 * (n) + 1)

/* Declares the module name of every line the file writes. */
#define VEK_LOG_MODULE(name) \
    static const char vek_log_module_[] __attribute__((unused)) = name

#define TRACE(...) vek_log_trace(vek_log_module_, __func__, __LINE__, __VA_ARGS__)
#define ERROR_LINE(...) vek_log_error(vek_log_module_, __func__, __LINE__, __VA_ARGS__)
#define NOTICE(...) vek_log_notice(vek_log_module_, __func__, __LINE__, __VA_ARGS__)

/* A helper that logs on behalf of a described function names that function
 * (and, where it matters, the caller's line). */
#define TRACE_AT(func, line, ...) vek_log_trace(vek_log_module_, func, line, __VA_ARGS__)
#define ERROR_AT(func, line, ...) vek_log_error(vek_log_module_, func, line, __VA_ARGS__)
#define NOTICE_AT(func, line, ...) vek_log_notice(vek_log_module_, func, line, __VA_ARGS__)

#ifdef __cplusplus
}

namespace vek {
/* A batch for the life of a scope: the lines of one request, for instance. */
struct LogBatch {
    LogBatch() { vek_log_batch_begin(); }
    ~LogBatch() { vek_log_batch_end(); }
    LogBatch(const LogBatch &) = delete;
    LogBatch &operator=(const LogBatch &) = delete;
};
}  // namespace vek
#endif

#endif /* VEK_VEKLOG_H */
