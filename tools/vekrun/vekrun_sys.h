// The few system calls vekrun makes, and the string helpers it needs.
// Two builds provide the calls: raw system calls with vekrun's own entry
// point (no C library at all: the launcher runs before every MINIX program,
// and a static C library alone costs more to start than the exec it leads
// to), or the C library's wrappers (sanitizer builds, other processors).
// Every call returns its result, or minus the error number.
#pragma once

#include <stddef.h>

namespace vekrun {

// The launcher itself: what main would be. Returns the exit status when it
// does not exec the program.
int run(int argc, char **argv, char **envp);

namespace sys {
long write(int fd, const void *buf, size_t len);
long readlink(const char *path, char *buf, size_t len);
long access(const char *path, int mode);
long open_dir(const char *path);  // a path-only descriptor of a folder
long close(int fd);
long getcwd(char *buf, size_t len);
long execve(const char *path, char *const argv[], char *const envp[]);
}  // namespace sys

// C-string helpers of our own: the raw build has no C library to call.
inline size_t text_len(const char *s) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}
inline bool text_equal(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
inline bool starts_with(const char *s, const char *prefix) {
    while (*prefix != '\0')
        if (*s++ != *prefix++) return false;
    return true;
}
inline bool has_char(const char *s, char c) {
    for (; *s != '\0'; ++s)
        if (*s == c) return true;
    return false;
}
// Copies len bytes of src to dst and returns the end of the copy (unterminated).
inline char *put_bytes(char *dst, const char *src, size_t len) {
    for (size_t i = 0; i < len; ++i) *dst++ = src[i];
    return dst;
}
inline char *put_text(char *dst, const char *src) { return put_bytes(dst, src, text_len(src)); }

// The value of NAME in an environment (name without '='), or nullptr.
const char *env_value(char **envp, const char *name);

}  // namespace vekrun
