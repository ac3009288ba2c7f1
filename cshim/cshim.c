/* libcshim: a getpid that asks the process runtime. It needs nothing but libc
 * at link time; the runtime's _getpid is looked up when the program runs. */
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef pid_t (*getpid_fn)(void);

/* The runtime's _getpid, or libc's getpid (with an error line) when the
 * runtime is not loaded, so that the caller still learns a pid. */
static getpid_fn resolve(void) {
    getpid_fn f = (getpid_fn)dlsym(RTLD_DEFAULT, "_getpid");
    if (f != NULL) return f;
    fprintf(stderr, "ERROR cshim:%s:%u: _getpid not found: is libveklib.so loaded?\n", __func__,
            (unsigned)__LINE__);
    return (getpid_fn)dlsym(RTLD_NEXT, "getpid");
}

/* The last MINIX pid _getpid answered in this process, and the Linux pid it
 * was answered to (a child of fork must not take its parent's). */
static pid_t last_minix, last_owner;

/* getpid cannot fail: when the MINIX call does, the last MINIX pid it gave,
 * or the Linux pid. */
static pid_t fallback(void) {
    pid_t linux_pid = (pid_t)syscall(SYS_getpid);
    pid_t known = __atomic_load_n(&last_minix, __ATOMIC_RELAXED);
    return known > 0 && __atomic_load_n(&last_owner, __ATOMIC_RELAXED) == linux_pid ? known : linux_pid;
}

/* The MINIX pid, as the runtime's _getpid returns it. */
pid_t getpid(void) {
    static getpid_fn target;
    getpid_fn f = __atomic_load_n(&target, __ATOMIC_ACQUIRE);
    if (f == NULL) {
        f = resolve();
        if (f == NULL) return fallback();
        __atomic_store_n(&target, f, __ATOMIC_RELEASE);
    }
    int saved = errno;
    pid_t pid = f();
    if (pid > 0) {
        __atomic_store_n(&last_owner, (pid_t)syscall(SYS_getpid), __ATOMIC_RELAXED);
        __atomic_store_n(&last_minix, pid, __ATOMIC_RELAXED);
        return pid;
    }
    errno = saved;
    return fallback();
}
