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

// libc's exec function name with args, the process detached meanwhile.
template <class Fn, class... Args>
int exec_detached(const char *name, Args... args) {
    auto real = libc<Fn>(name);
    if (real == nullptr) return errno = ENOSYS, -1;
    return detached(name, [&] { return real(args...); });
}

// Number of arguments of an execl call, the closing null pointer included.
size_t count_args(const char *arg, va_list ap) {
    size_t n = 1;
    for (const char *a = arg; a != nullptr; a = va_arg(ap, const char *)) ++n;
    return n;
}

// Calls run(argv) with the execl arguments (arg, then *ap up to the null
// pointer) as an argv on this frame's stack; *ap is left after the null
// pointer, where execle's environment is.
template <class Run>
int with_execl_argv(const char *arg, va_list *ap, Run run) {
    va_list counting;
    va_copy(counting, *ap);
    size_t n = count_args(arg, counting);
    va_end(counting);
    char **argv = static_cast<char **>(alloca(n * sizeof(char *)));
    size_t i = 0;
    for (const char *a = arg; a != nullptr; a = va_arg(*ap, const char *)) argv[i++] = const_cast<char *>(a);
    argv[i] = nullptr;
    return run(argv);
}

}  // namespace

extern "C" int execve(const char *path, char *const argv[], char *const envp[]) noexcept {
    return exec_detached<execve_fn>("execve", path, argv, envp);
}

extern "C" int execv(const char *path, char *const argv[]) noexcept {
    return exec_detached<execv_fn>("execv", path, argv);
}

extern "C" int execvp(const char *file, char *const argv[]) noexcept {
    return exec_detached<execv_fn>("execvp", file, argv);
}

extern "C" int execvpe(const char *file, char *const argv[], char *const envp[]) noexcept {
    return exec_detached<execve_fn>("execvpe", file, argv, envp);
}

extern "C" int fexecve(int fd, char *const argv[], char *const envp[]) noexcept {
    return exec_detached<fexecve_fn>("fexecve", fd, argv, envp);
}

extern "C" int execl(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    int rcode = with_execl_argv(arg, &ap, [&](char **argv) { return exec_detached<execv_fn>("execv", path, argv); });
    va_end(ap);
    return rcode;
}

extern "C" int execlp(const char *file, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    int rcode = with_execl_argv(arg, &ap, [&](char **argv) { return exec_detached<execv_fn>("execvp", file, argv); });
    va_end(ap);
    return rcode;
}

// execle: the environment follows the closing null pointer.
extern "C" int execle(const char *path, const char *arg, ...) noexcept {
    va_list ap;
    va_start(ap, arg);
    int rcode = with_execl_argv(arg, &ap, [&](char **argv) {
        char *const *envp = va_arg(ap, char *const *);
        return exec_detached<execve_fn>("execve", path, argv, envp);
    });
    va_end(ap);
    return rcode;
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
