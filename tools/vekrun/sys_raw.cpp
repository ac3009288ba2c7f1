// vekrun without a C library: its own entry point and raw system calls
// (x86-64 and AArch64). Nothing here allocates, buffers or keeps state.
#include <fcntl.h>
#include <stddef.h>
#include <sys/syscall.h>

#include "vekrun_sys.h"

namespace {

#if defined(__x86_64__)
// The kernel takes the number in rax and the arguments in rdi, rsi, rdx and r10, and answers in
// rax with the result or minus the error number. No constraint letter names r10, hence the
// register variable. The instruction itself overwrites rcx and r11, and "memory" is listed because
// the kernel reads and writes the caller's buffers.
long raw_syscall(long nr, long a, long b, long c, long d) {
    register long r10 asm("r10") = d;
    long ret;
    asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
// Here x8 holds the number, and x0 is both first argument and result, so it is bound as read and
// written.
long raw_syscall(long nr, long a, long b, long c, long d) {
    register long x8 asm("x8") = nr;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
#error "raw system calls are written for x86-64 and AArch64 only; build with the C library"
#endif

long call(long nr, long a = 0, long b = 0, long c = 0, long d = 0) { return raw_syscall(nr, a, b, c, d); }

long arg(const void *p) { return reinterpret_cast<long>(p); }

}  // namespace

namespace vekrun::sys {

long write(int fd, const void *buf, size_t len) { return call(SYS_write, fd, arg(buf), long(len)); }

long readlink(const char *path, char *buf, size_t len) {
    // AArch64 has only the *at forms of readlink, access and open; AT_FDCWD makes relative paths
    // start at the working directory, as the plain calls do.
    return call(SYS_readlinkat, AT_FDCWD, arg(path), arg(buf), long(len));
}

long access(const char *path, int mode) { return call(SYS_faccessat, AT_FDCWD, arg(path), mode); }

long open_dir(const char *path) {
    return call(SYS_openat, AT_FDCWD, arg(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

long close(int fd) { return call(SYS_close, fd); }

// Success gives the length including the final zero, while the C library build gives 0, so callers
// can rely only on the sign.
long getcwd(char *buf, size_t len) { return call(SYS_getcwd, arg(buf), long(len)); }

long execve(const char *path, char *const argv[], char *const envp[]) {
    return call(SYS_execve, arg(path), arg(argv), arg(envp));
}

}  // namespace vekrun::sys

// The compiler may turn a copy loop into these calls, which no library here
// provides.
extern "C" void *memcpy(void *dst, const void *src, size_t len) {
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    while (len-- > 0) *d++ = *s++;
    return dst;
}

extern "C" void *memset(void *dst, int byte, size_t len) {
    auto *d = static_cast<unsigned char *>(dst);
    while (len-- > 0) *d++ = static_cast<unsigned char>(byte);
    return dst;
}

// Called by _start with the initial stack: argc, argv[], nullptr, envp[].
extern "C" [[noreturn]] void vekrun_start(long *stack) {
    int argc = int(stack[0]);
    char **argv = reinterpret_cast<char **>(stack + 1);
    // With argc 2, argv[2] is the terminating nullptr and the environment starts at argv + 3.
    int status = vekrun::run(argc, argv, argv + argc + 1);
    for (;;) call(SYS_exit_group, status);
}

#if defined(__x86_64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call vekrun_start\n"
    "  hlt\n");
#elif defined(__aarch64__)
asm(".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl vekrun_start\n");
#endif
