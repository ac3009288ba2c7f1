// vekrun [OPTION...] PROGRAM [ARG...]: runs a program as a MINIX process by
// loading the process runtime libveklib.so ahead of libc (LD_PRELOAD) and
// exec'ing it. -q and --notices=WHERE set VEK_NOTICES for the runtime.
//
// The library is VEK_LIB when set; otherwise it is found beside this program:
// <dir of vekrun>/../lib/ (the build tree and most install prefixes) or
// <dir of vekrun>/../<install libdir>/.
// It runs before every MINIX program, so it is small and cheap to start: no
// C++ library, linked statically where the build allows.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef VEK_VERSION
#define VEK_VERSION "unknown"
#endif

#ifndef VEK_INSTALL_LIBDIR
#define VEK_INSTALL_LIBDIR "lib"
#endif

namespace {

constexpr int kNotFound = 127;    // as a shell answers a missing command
constexpr int kNotRunnable = 126;  // found but could not be run
constexpr int kUsage = 2;          // a wrong command line
constexpr const char *kLibName = "libveklib.so";

// The folder of this program into dir (PATH_MAX bytes); "" when unknown.
void dir_of_self(char *dir) {
    ssize_t n = readlink("/proc/self/exe", dir, PATH_MAX - 1);
    dir[n > 0 ? n : 0] = '\0';
    char *slash = strrchr(dir, '/');
    if (slash != nullptr) *slash = '\0';
}

// The absolute path of an existing file into full (PATH_MAX bytes); false
// when there is none. Only the folder is resolved: the file keeps its name
// (a link to a versioned file).
bool existing(const char *path, char *full) {
    const char *slash = strrchr(path, '/');
    const char *file = slash == nullptr ? path : slash + 1;
    char dir[PATH_MAX], resolved[PATH_MAX];
    if (slash == nullptr)
        snprintf(dir, sizeof dir, ".");
    else if (slash == path)
        snprintf(dir, sizeof dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", int(slash - path), path);
    if (*file == '\0' || realpath(dir, resolved) == nullptr) return false;
    if (snprintf(full, PATH_MAX, "%s/%s", resolved, file) >= PATH_MAX) return false;
    return access(full, R_OK) == 0;
}

// Where the runtime is, into lib (PATH_MAX bytes), or false after telling
// the user where it looked.
bool find_runtime(char *lib) {
    const char *env = getenv("VEK_LIB");
    if (env != nullptr && *env != '\0') {
        if (existing(env, lib)) return true;
        fprintf(stderr, "vekrun: VEK_LIB=%s: no such library\n", env);
        return false;
    }
    char dir[PATH_MAX], tried[2][PATH_MAX + 64];
    dir_of_self(dir);
    snprintf(tried[0], sizeof tried[0], "%s/../lib/%s", dir, kLibName);
    snprintf(tried[1], sizeof tried[1], "%s/../" VEK_INSTALL_LIBDIR "/%s", dir, kLibName);
    for (const char *candidate : tried)
        if (existing(candidate, lib)) return true;
    fprintf(stderr, "vekrun: cannot find %s (looked for %s and %s; set VEK_LIB)\n", kLibName,
            tried[0], tried[1]);
    return false;
}

// A sanitizer runtime must come first in LD_PRELOAD: it keeps its place.
bool is_sanitizer_runtime(const char *entry, size_t len) {
    const char *base = entry;
    for (size_t i = 0; i < len; ++i)
        if (entry[i] == '/') base = entry + i + 1;
    size_t rest = len - size_t(base - entry);
    static const char *const prefixes[] = {"libasan", "libtsan", "libubsan"};
    for (const char *prefix : prefixes)
        if (rest >= strlen(prefix) && strncmp(base, prefix, strlen(prefix)) == 0) return true;
    return false;
}

// Appends len bytes of text to out, with a ':' between entries.
void append_entry(char *out, const char *text, size_t len) {
    if (*out != '\0') strcat(out, ":");
    strncat(out, text, len);
}

// The new LD_PRELOAD (malloc'ed): the runtime in front of what was there,
// behind any sanitizer runtime at its head (and VEK_SANITIZER_RUNTIME when
// vekrun was built with one, since then the runtime needs it).
char *preload_with(const char *lib, const char *old) {
    if (old == nullptr) old = "";
    const char *own_san = "";
#ifdef VEK_SANITIZER_RUNTIME
    own_san = VEK_SANITIZER_RUNTIME;
#endif
    char *out = static_cast<char *>(malloc(strlen(old) + strlen(lib) + strlen(own_san) + 3));
    if (out == nullptr) return nullptr;
    *out = '\0';
    bool placed = false;
    for (const char *entry = old; *entry != '\0';) {
        size_t len = strcspn(entry, ": ");
        if (len > 0) {
            if (!placed && !is_sanitizer_runtime(entry, len)) {
                if (*out == '\0' && *own_san != '\0') append_entry(out, own_san, strlen(own_san));
                append_entry(out, lib, strlen(lib));
                placed = true;
            }
            append_entry(out, entry, len);
        }
        entry += len + (entry[len] != '\0');
    }
    if (!placed) {
        if (*out == '\0' && *own_san != '\0') append_entry(out, own_san, strlen(own_san));
        append_entry(out, lib, strlen(lib));
    }
    return out;
}

void usage(FILE *to) {
    fprintf(to,
            "usage: vekrun [-q] [--notices=WHERE] PROGRAM [ARG...]\n"
            "Runs PROGRAM as a MINIX process (libveklib.so preloaded).\n"
            "  -q                 the runtime prints no notices (--notices=none)\n"
            "  --notices=WHERE    where the runtime's notices go: stdout (default),\n"
            "                     stderr, none, or a file to append to\n"
            "  --help, --version  this text; the version\n"
            "Environment: VEK_LIB (the runtime's path), VEK_NOTICES (as --notices).\n");
}

// Reads the options before PROGRAM; returns the index of PROGRAM, or -1
// after printing what was asked (*status 0) or why the line is wrong.
int parse_options(int argc, char **argv, int *status) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *opt = argv[i];
        if (strcmp(opt, "--") == 0) return i + 1 < argc ? i + 1 : (usage(stderr), *status = kUsage, -1);
        if (strcmp(opt, "-q") == 0) {
            setenv("VEK_NOTICES", "none", 1);
        } else if (strncmp(opt, "--notices=", 10) == 0 && opt[10] != '\0') {
            setenv("VEK_NOTICES", opt + 10, 1);
        } else if (strcmp(opt, "--help") == 0) {
            usage(stdout);
            return *status = 0, -1;
        } else if (strcmp(opt, "--version") == 0) {
            printf("vekrun %s\n", VEK_VERSION);
            return *status = 0, -1;
        } else {
            fprintf(stderr, "vekrun: unknown option '%s' (see vekrun --help)\n", opt);
            return *status = kUsage, -1;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return *status = kUsage, -1;
    }
    return i;
}

}  // namespace

int main(int argc, char **argv) {
    int status = 0;
    int prog = parse_options(argc, argv, &status);
    if (prog < 0) return status;
    char lib[PATH_MAX];
    if (!find_runtime(lib)) return kNotFound;
    char *preload = preload_with(lib, getenv("LD_PRELOAD"));
    if (preload == nullptr || setenv("LD_PRELOAD", preload, 1) != 0) {
        fprintf(stderr, "vekrun: cannot set LD_PRELOAD: %s\n", strerror(errno));
        return kNotFound;
    }
    execvp(argv[prog], argv + prog);
    int err = errno;
    fprintf(stderr, "vekrun: %s: %s\n", argv[prog], strerror(err));
    return err == ENOENT || err == ENOTDIR ? kNotFound : kNotRunnable;
}
