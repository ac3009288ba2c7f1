// The exec family and _exit, taken over so that a process leaves the kernel before its
// image is replaced. Without it every fork+exec would leave the child's slot
// bound with nobody answering for it until the liveness pass reclaims it, and
// a shell script soon fills the process table. A program that ends with
// _exit (as shells do) skips the exit-time destructor, so _exit unbinds too. The new image binds itself
// again when it is loaded with the runtime; if the exec fails, the process
// binds anew and goes on.
#include <alloca.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vek/veklog.h"
#include "vekrt.h"

VEK_LOG_MODULE("vekcalls");

extern char **environ;

namespace {

using execve_fn = int (*)(const char *, char *const[], char *const[]);
using execv_fn = int (*)(const char *, char *const[]);
using fexecve_fn = int (*)(int, char *const[], char *const[]);

template <class Fn>
Fn libc(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Runs one exec attempt with the process detached from the kernel, and
// attaches it again when the attempt returns (it failed).
template <class Call>
int detached(const char *what, Call call) {
    bool was_bound = vekrt::own_process() && vekrt::stage() >= vekrt::Stage::registered &&
                     !vekrt::shutting_down();
    if (was_bound) {
        TRACE_AT(what, __LINE__, "unbinding before %s\n", what);
        vekrt::detach();
    }
    int rcode = call();
    int err = errno;
    if (was_bound) vekrt::attach(what);
    errno = err;
    return rcode;
}

int run_execve(const char *path, char *const argv[], char *const envp[]) {
    auto real = libc<execve_fn>("execve");
    if (real == nullptr) return errno = ENOSYS, -1;
    return detached("execve", [&] { return real(path, argv, envp); });
}

int run_execv(const char *name, const char *path, char *const argv[]) {
    auto real = libc<execv_fn>(name);
    if (real == nullptr) return errno = ENOSYS, -1;
    return detached(name, [&] { return real(path, argv); });
}

int run_execvpe(const char *file, char *const argv[], char *const envp[]) {
    auto real = libc<execve_fn>("execvpe");
    if (real == nullptr) return errno = ENOSYS, -1;
    return detached("execvpe", [&] { return real(file, argv, envp); });
}

// Number of arguments of an execl call, the closing null pointer included.
size_t count_args(const char *arg, va_list ap) {
    size_t n = 1;
    for (const char *a = arg; a != nullptr; a = va_arg(ap, const char *)) ++n;
    return n;
}

// Copies the execl arguments (arg, then ap up to the null pointer) into argv.
void collect_args(char **argv, const char *arg, va_list ap) {
    size_t i = 0;
    for (const char *a = arg; a != nullptr; a = va_arg(ap, const char *)) argv[i++] = const_cast<char *>(a);
    argv[i] = nullptr;
}

}  // namespace

extern "C" int execve(const char *path, char *const argv[], char *const envp[]) noexcept {
    return run_execve(path, argv, envp);
}

extern "C" int execv(const char *path, char *const argv[]) noexcept {
    return run_execv("execv", path, argv);
}

extern "C" int execvp(const char *file, char *const argv[]) noexcept {
    return run_execv("execvp", file, argv);
}

extern "C" int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
    return run_execvpe(file, argv, envp);
}

extern "C" int fexecve(int fd, char *const argv[], char *const envp[]) noexcept {
    auto real = libc<fexecve_fn>("fexecve");
    if (real == nullptr) return errno = ENOSYS, -1;
    return detached("fexecve", [&] { return real(fd, argv, envp); });
}

extern "C" int execl(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    size_t n = count_args(arg, ap);
    va_end(ap);
    char **argv = static_cast<char **>(alloca(n * sizeof(char *)));
    va_start(ap, arg);
    collect_args(argv, arg, ap);
    va_end(ap);
    return run_execv("execv", path, argv);
}

extern "C" int execlp(const char *file, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    size_t n = count_args(arg, ap);
    va_end(ap);
    char **argv = static_cast<char **>(alloca(n * sizeof(char *)));
    va_start(ap, arg);
    collect_args(argv, arg, ap);
    va_end(ap);
    return run_execv("execvp", file, argv);
}

// execle: the environment follows the closing null pointer.
extern "C" int execle(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    size_t n = count_args(arg, ap);
    char *const *envp = va_arg(ap, char *const *);
    va_end(ap);
    char **argv = static_cast<char **>(alloca(n * sizeof(char *)));
    va_start(ap, arg);
    collect_args(argv, arg, ap);
    va_end(ap);
    return run_execve(path, argv, envp);
}

namespace {

[[noreturn]] void libc_exit(const char *name, int status) {
    auto real = libc<void (*)(int)>(name);
    if (real != nullptr) real(status);
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

}  // namespace

// Ends the process like libc's, after the runtime's shutdown (done once)
// and with the thread's gathered lines written.
extern "C" void _exit(int status) {
    vekrt::shutdown();
    vek_log_flush();
    libc_exit("_exit", status);
}

extern "C" void _Exit(int status) noexcept {
    vekrt::shutdown();
    vek_log_flush();
    libc_exit("_Exit", status);
}
