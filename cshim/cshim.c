/* libcshim: a getpid that asks the process runtime. It needs nothing but libc
 * at link time; the runtime's _getpid is looked up when the program runs. */
#include <dlfcn.h>
#include <stdio.h>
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

/* The MINIX pid, as the runtime's _getpid returns it. */
pid_t getpid(void) {
    static getpid_fn target;
    getpid_fn f = __atomic_load_n(&target, __ATOMIC_ACQUIRE);
    if (f == NULL) {
        f = resolve();
        if (f == NULL) return -1;
        __atomic_store_n(&target, f, __ATOMIC_RELEASE);
    }
    return f();
}
