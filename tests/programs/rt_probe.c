/* A small program run under the runtime by the runtime's tests; argv[1] picks
 * what it does. It knows nothing of the runtime at link time: the runtime's
 * descriptor is looked up by name when needed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vek/vekminix.h"

static volatile sig_atomic_t got_int;

static int do_sleep(void);

static void on_int(int sig) {
    printf("handler ran %d\n", sig);
    got_int = 1;
}

static void on_hup(int sig) { printf("HUP HANDLER CALLED %d\n", sig); }

static pid_t linux_pid(void) { return (pid_t)syscall(SYS_getpid); }

/* The runtime's view of this process: name, process number, endpoint. */
static void print_identity(const char *who) {
    const vek_proc_t *p = (const vek_proc_t *)dlsym(RTLD_DEFAULT, "mnxproc");
    if (p == NULL) {
        printf("%s: no runtime\n", who);
        return;
    }
    printf("%s: name=%.8s p_nr=%d endpoint=%d linux=%d\n", who, p->p_name, p->p_nr,
           p->p_endpoint, (int)linux_pid());
}

static int do_pid(void) {
    errno = 0;
    pid_t pid = getpid();
    printf("pid=%d errno=%d linux=%d\n", (int)pid, errno, (int)linux_pid());
    return 0;
}

/* The runtime's _getpid: the MINIX call's own result, -1 with errno. */
static int do_raw_pid(void) {
    pid_t (*raw)(void) = (pid_t(*)(void))dlsym(RTLD_DEFAULT, "_getpid");
    if (raw == NULL) return printf("no runtime\n"), 1;
    errno = 0;
    pid_t pid = raw();
    printf("pid=%d errno=%d linux=%d\n", (int)pid, errno, (int)linux_pid());
    return 0;
}

/* Waits for SIGINT through a registered handler; SIGHUP has one that the
 * runtime must not call. */
static int do_sigint(void) {
    void (*r1)(int) = signal(SIGINT, on_int);
    void (*r2)(int) = signal(SIGHUP, on_hup);
    printf("\nregistered %d %d\n", r1 == SIG_DFL, r2 == SIG_DFL);
    printf("ready\n");
    fflush(stdout);
    while (!got_int) pause();
    printf("resumed\n");
    return 0;
}

/* Sleeps with SIGINT ignored by signal(SIG_IGN) (and rt_probe's own SIGINT
 * handler registered and then given back with SIG_DFL for SIGQUIT). */
static int do_ignint(void) {
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, on_int);
    signal(SIGQUIT, SIG_DFL);
    printf("\n");
    return do_sleep();
}

static int do_sleep(void) {
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < 60; ++i) sleep(1);
    printf("slept\n");
    return 0;
}

static int do_fork(void) {
    print_identity("parent before");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        printf("child fork=%d\n", (int)pid);
        print_identity("child");
        return 0;
    }
    printf("parent fork=%d\n", (int)pid);
    int status = 0;
    waitpid(pid, &status, 0);
    print_identity("parent after");
    printf("child status=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}

/* Calls the getpid of the library at path (libcshim) and the runtime's. */
static int do_cshim(const char *path) {
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        printf("dlopen failed: %s\n", dlerror());
        return 1;
    }
    pid_t (*shim_getpid)(void) = (pid_t(*)(void))dlsym(h, "getpid");
    if (shim_getpid == NULL) return 1;
    int shim = (int)shim_getpid();
    int runtime = (int)getpid();
    printf("cshim=%d runtime=%d linux=%d\n", shim, runtime, (int)linux_pid());
    return 0;
}

/* Touches a mapping past the end of its (empty) file: SIGBUS, again each
 * time a handler returns. */
static int do_bus(void) {
    FILE *f = tmpfile();
    if (f == NULL) return 1;
    volatile char *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fileno(f), 0);
    if (p == MAP_FAILED) return 1;
    printf("read %d\n", p[0]);
    return 0;
}

/* One line, not flushed by hand: it is out at once only if stdout stayed
 * line-buffered as main set it. */
static int do_line(void) {
    printf("a line of its own\n");
    for (int i = 0; i < 60; ++i) sleep(1);
    return 0;
}

/* Opens path (on the lowest free descriptor) and writes one line to it. */
static int do_data(const char *path) {
    FILE *f = fopen(path, "w");
    if (f == NULL) return 1;
    fprintf(f, "data fd=%d\n", fileno(f));
    fclose(f);
    return getpid() < 0;
}

/* Gathers a trace line in a batch of the logging facility and ends with
 * _exit: the line must still be written. */
static int do_batch_exit(void) {
    void (*begin)(void) = (void (*)(void))dlsym(RTLD_DEFAULT, "vek_log_batch_begin");
    void (*trace)(const char *, const char *, unsigned, const char *, ...) =
        (void (*)(const char *, const char *, unsigned, const char *, ...))dlsym(RTLD_DEFAULT,
                                                                                   "vek_log_trace");
    if (begin == NULL || trace == NULL) return 1;
    begin();
    trace("rt_probe", __func__, __LINE__, "gathered before _exit\n");
    _exit(7);
}

/* As a daemon does: closes every descriptor above 2 (one by one, then with
 * close_range and closefrom), opens its own and moves 12 blocks of 1000
 * bytes through them; then a MINIX call. */
static int do_daemon_fds(void) {
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < max; ++fd) close((int)fd);
    close_range(3, ~0U, 0);
    closefrom(3);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return 1;
    char block[1000];
    memset(block, 'x', sizeof block);
    int received = 0;
    for (int i = 0; i < 12; ++i) {
        if (write(sv[0], block, sizeof block) != (ssize_t)sizeof block) break;
        struct pollfd p = {sv[1], POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) break;
        ssize_t n = read(sv[1], block, sizeof block);
        if (n > 0) received += (int)n;
    }
    errno = 0;
    pid_t pid = getpid();
    printf("received=%d pid=%d errno=%d linux=%d\n", received, (int)pid, errno, (int)linux_pid());
    return 0;
}

/* A storm of SIGINTs at the main thread, whose registered handler calls
 * getpid, while main itself calls getpid in a loop. */
static volatile sig_atomic_t storm_failures, storm_handled, storm_over;
static pthread_t storm_target;

static void on_storm(int sig) {
    (void)sig;
    int saved = errno;
    if (getpid() < 0) storm_failures = storm_failures + 1;
    storm_handled = storm_handled + 1;
    errno = saved;
}

static void *stormer(void *arg) {
    (void)arg;
    while (!storm_over) {
        pthread_kill(storm_target, SIGINT);
        usleep(200);
    }
    return NULL;
}

static int do_storm(void) {
    signal(SIGINT, on_storm);
    pid_t first = getpid();
    storm_target = pthread_self();
    pthread_t t;
    pthread_create(&t, NULL, stormer, NULL);
    int calls = 0, failures = 0, changed = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        pid_t p = getpid();
        failures += p < 0;
        changed += p != first;
        ++calls;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 2);
    storm_over = 1;
    pthread_join(t, NULL);
    printf("calls=%d failures=%d changed=%d handled=%d handler_failures=%d\n", calls, failures,
           changed, (int)storm_handled, (int)storm_failures);
    return 0;
}

/* A child made without the runtime's fork: it asks for its pid, prints its
 * identity and ends by SIGTERM; the parent asks again afterwards. */
static int do_rawfork(void) {
    errno = 0;
    pid_t parent = getpid();
    fflush(stdout);
    pid_t child = (pid_t)syscall(SYS_fork);
    if (child == 0) {
        pid_t mine = getpid();
        printf("child pid=%d errno=%d\n", (int)mine, errno);
        print_identity("child");
        kill((pid_t)syscall(SYS_getpid), SIGTERM);
        sleep(5);
        printf("child survived SIGTERM\n");
        return 0;
    }
    int status = 0;
    waitpid(child, &status, 0);
    pid_t after = getpid();
    printf("parent=%d after=%d errno=%d child_signal=%d\n", (int)parent, (int)after, errno,
           WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 0;
}

/* Closes every descriptor above 2 behind the runtime's back, as a raw
 * close_range does, then puts a file of its own at the numbers the runtime
 * had (the top of the descriptor range) and asks for its pid again. The
 * runtime must neither write its lines into that file nor read from it, and
 * getpid must still answer the process's pid. */
static int do_rawclose(const char *path) {
    pid_t before = getpid();
    syscall(SYS_close_range, 3, ~0U, 0);
    int file = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (write(file, "mine\n", 5) != 5) return 2;
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    int top = lim.rlim_cur > 65536 ? 65536 : (int)lim.rlim_cur;
    for (int fd = top - 32; fd < top; ++fd) syscall(SYS_dup3, file, fd, 0);
    errno = 0;
    pid_t after = getpid();
    int err = errno;
    pid_t again = getpid();
    lseek(file, 0, SEEK_SET);
    char data[64] = {0};
    ssize_t n = read(file, data, sizeof data - 1);
    printf("before=%d after=%d again=%d errno=%d file=%zd:%s", (int)before, (int)after, (int)again, err, n,
           data);
    return 0;
}

/* signal(SIGCHLD, SIG_IGN): children are reaped at once, waitpid finds none. */
static int do_sigchld_ign(void) {
    signal(SIGCHLD, SIG_IGN);
    pid_t child = fork();
    if (child == 0) _exit(0);
    pid_t got = waitpid(child, NULL, 0);
    printf("%s\n", got < 0 && errno == ECHILD ? "ECHILD" : "a zombie was left");
    return 0;
}

/* What the program sees of its own settings: sigaction shows the default at
 * start, signal returns the handler set before, SIG_IGN shows as such. */
static void on_view(int sig) { (void)sig; }
static int do_view(void) {
    struct sigaction old;
    sigaction(SIGINT, NULL, &old);
    int start_dfl = old.sa_handler == SIG_DFL;
    int r1 = signal(SIGINT, on_view) == SIG_DFL;
    int r2 = signal(SIGINT, SIG_IGN) == on_view;
    sigaction(SIGINT, NULL, &old);
    int shows_ign = old.sa_handler == SIG_IGN;
    int r3 = signal(SIGINT, SIG_DFL) == SIG_IGN;
    sigaction(SIGINT, NULL, &old);
    printf("start=%d first=%d second=%d ign=%d third=%d now=%d\n", start_dfl, r1, r2, shows_ign, r3,
           old.sa_handler == SIG_DFL);
    return 0;
}

/* As gzip and sort clean up: a handler set with sigaction puts back the
 * default and raises the signal again, so the process ends by it. */
static void on_term_reraise(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}
static int do_reraise(void) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_term_reraise;
    sigaction(SIGTERM, &act, NULL);
    kill(getpid(), SIGTERM);
    printf("still running\n");
    return 0;
}

/* SIGFPE sent with kill at a thread that calls getpid in a loop, and whose
 * SIGFPE handler calls getpid too. */
static volatile sig_atomic_t fpe_failures, fpe_handled, fpe_over;
static pthread_t fpe_target;
static void on_fpe(int sig) {
    (void)sig;
    int saved = errno;
    if (getpid() < 0) fpe_failures = fpe_failures + 1;
    fpe_handled = fpe_handled + 1;
    errno = saved;
}
static void *fpe_sender(void *arg) {
    (void)arg;
    while (!fpe_over) {
        pthread_kill(fpe_target, SIGFPE);
        usleep(200);
    }
    return NULL;
}
static int do_fpe_storm(void) {
    signal(SIGFPE, on_fpe);
    fpe_target = pthread_self();
    pthread_t t;
    pthread_create(&t, NULL, fpe_sender, NULL);
    int failures = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        failures += getpid() < 0;
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 1 || !fpe_handled);
    fpe_over = 1;
    pthread_join(t, NULL);
    printf("failures=%d handler_failures=%d\n", failures, (int)fpe_failures);
    return 0;
}

/* Prints its pid at every SIGUSR2 (its own action, set with sigaction). */
static volatile sig_atomic_t usr2_count;
static void on_usr2(int sig) {
    (void)sig;
    usr2_count = usr2_count + 1;
}
static int do_pid_on_usr2(void) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = on_usr2;
    sigaction(SIGUSR2, &act, NULL);
    sigset_t usr2, before;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, &before);
    printf("ready pid=%d\n", (int)getpid());
    for (int seen = 0; seen < 100;) {
        while (usr2_count == seen) sigsuspend(&before);
        seen = usr2_count;
        errno = 0;
        pid_t pid = getpid();
        printf("pid=%d errno=%d\n", (int)pid, errno);
    }
    return 0;
}

/* A handler for SIGTERM, registered with signal: under VEK_SIGNALS=all the
 * runtime calls it, by default it only says it is not implemented. */
static volatile sig_atomic_t term_seen;
static void on_term(int sig) { term_seen = sig; }
static int do_term_handler(void) {
    signal(SIGTERM, on_term);
    kill(getpid(), SIGTERM);
    printf("handler %s\n", term_seen == SIGTERM ? "called" : "not called");
    return 0;
}

int main(int argc, char **argv) {
    /* Faults the tests cause leave no core files behind. */
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    /* Line by line, so that its lines and the runtime's keep their order in a
     * captured file; the runtime must not change this setting. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *mode = argc > 1 ? argv[1] : "pid";
    if (strcmp(mode, "pid") == 0) return do_pid();
    if (strcmp(mode, "raw-pid") == 0) return do_raw_pid();
    if (strcmp(mode, "name") == 0) return print_identity("self"), 0;
    if (strcmp(mode, "sigint") == 0) return do_sigint();
    if (strcmp(mode, "sleep") == 0) return do_sleep();
    if (strcmp(mode, "ignint") == 0) return do_ignint();
    if (strcmp(mode, "fork") == 0) return do_fork();
    if (strcmp(mode, "bus") == 0) return do_bus();
    if (strcmp(mode, "line") == 0) return do_line();
    if (strcmp(mode, "batch-exit") == 0) return do_batch_exit();
    if (strcmp(mode, "daemon-fds") == 0) return do_daemon_fds();
    if (strcmp(mode, "storm") == 0) return do_storm();
    if (strcmp(mode, "rawfork") == 0) return do_rawfork();
    if (strcmp(mode, "data") == 0 && argc > 2) return do_data(argv[2]);
    if (strcmp(mode, "cshim") == 0 && argc > 2) return do_cshim(argv[2]);
    if (strcmp(mode, "rawclose") == 0 && argc > 2) return do_rawclose(argv[2]);
    if (strcmp(mode, "sigchld-ign") == 0) return do_sigchld_ign();
    if (strcmp(mode, "view") == 0) return do_view();
    if (strcmp(mode, "reraise") == 0) return do_reraise();
    if (strcmp(mode, "fpe-storm") == 0) return do_fpe_storm();
    if (strcmp(mode, "pid-on-usr2") == 0) return do_pid_on_usr2();
    if (strcmp(mode, "term-handler") == 0) return do_term_handler();
    fprintf(stderr, "usage: rt_probe pid|raw-pid|sigint|sleep|ignint|fork|bus|line|data FILE|batch-exit|daemon-fds|storm|rawfork|cshim LIB|rawclose FILE|sigchld-ign|view|reraise|fpe-storm|pid-on-usr2|term-handler\n");
    return 2;
}
