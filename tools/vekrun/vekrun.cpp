// vekrun [OPTION...] PROGRAM [ARG...]: runs a program as a MINIX process by
// loading the process runtime libveklib.so ahead of libc (LD_PRELOAD) and
// exec'ing it. -q and --notices=WHERE set VEK_NOTICES for the runtime.
//
// It runs before every MINIX program, so it is small and cheap to start: it
// makes a handful of system calls and builds the program's environment on
// its own stack (see vekrun_sys.h).
#include <errno.h>
#include <limits.h>

#include "exec_program.h"
#include "message.h"
#include "preload.h"
#include "runtime_path.h"
#include "vekrun_sys.h"

#ifndef VEK_VERSION
#define VEK_VERSION "unknown"
#endif

namespace vekrun {

namespace {

constexpr int kNotFound = 127;    // as a shell answers a missing command
constexpr int kNotRunnable = 126;  // found but could not be run
constexpr int kUsage = 2;          // a wrong command line

void usage(int fd) {
    (Message() << "usage: vekrun [-q] [--notices=WHERE] PROGRAM [ARG...]\n"
                  "Runs PROGRAM as a MINIX process (libveklib.so preloaded).\n"
                  "  -q                 the runtime prints no notices (--notices=none)\n"
                  "  --notices=WHERE    where the runtime's notices go: stdout (default),\n"
                  "                     stderr, none, or a file to append to\n"
                  "  --help, --version  this text; the version\n"
                  "Environment: VEK_LIB (the runtime's path), VEK_NOTICES (as --notices).\n")
        .send(fd);
}

// Reads the options before PROGRAM into *notices (nullptr when none asks);
// returns the index of PROGRAM, or -1 after printing what was asked (*status
// 0) or why the line is wrong.
int parse_options(int argc, char **argv, const char **notices, int *status) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *opt = argv[i];
        if (text_equal(opt, "--")) {
            ++i;
            break;
        }
        if (text_equal(opt, "-q")) {
            *notices = "none";
        } else if (starts_with(opt, "--notices=") && opt[10] != '\0') {
            *notices = opt + 10;
        } else if (text_equal(opt, "--help")) {
            usage(1);
            return *status = 0, -1;
        } else if (text_equal(opt, "--version")) {
            (Message() << "vekrun " << VEK_VERSION << "\n").send(1);
            return *status = 0, -1;
        } else {
            (Message() << "vekrun: unknown option '" << opt << "' (see vekrun --help)\n").send(2);
            return *status = kUsage, -1;
        }
    }
    if (i >= argc) {
        usage(2);
        return *status = kUsage, -1;
    }
    return i;
}

bool is_entry_of(const char *entry, const char *name) {
    size_t len = text_len(name);
    return starts_with(entry, name) && entry[len] == '=';
}

// True when the environment entries a and b ("NAME=value") name one variable.
bool same_name(const char *a, const char *b) {
    while (*a != '\0' && *a != '=' && *a == *b) ++a, ++b;
    return *a == '=' && *b == '=';
}

// Copies envp into out without the variables that set gives, then set's
// entries (nullptr ones left out); out has room for every entry of envp,
// the set ones and the final nullptr.
void environment_with(char **envp, char *const set[], int nset, char **out) {
    for (; *envp != nullptr; ++envp) {
        bool replaced = false;
        for (int i = 0; i < nset; ++i) replaced = replaced || (set[i] != nullptr && same_name(*envp, set[i]));
        if (!replaced) *out++ = *envp;
    }
    for (int i = 0; i < nset; ++i)
        if (set[i] != nullptr) *out++ = set[i];
    *out = nullptr;
}

size_t entry_count(char **envp) {
    size_t n = 0;
    while (envp[n] != nullptr) ++n;
    return n;
}

}  // namespace

const char *env_value(char **envp, const char *name) {
    for (; *envp != nullptr; ++envp)
        if (is_entry_of(*envp, name)) return *envp + text_len(name) + 1;
    return nullptr;
}

int run(int argc, char **argv, char **envp) {
    int status = 0;
    const char *notices = nullptr;
    int prog = parse_options(argc, argv, &notices, &status);
    if (prog < 0) return status;
    char lib[PATH_MAX];
    if (!find_runtime(envp, lib)) return kNotFound;

    const char *old = env_value(envp, "LD_PRELOAD");
    char preload[sizeof "LD_PRELOAD=" + preload_size(lib, old)];
    preload_with(lib, old, put_text(preload, "LD_PRELOAD="));
    char notices_entry[notices == nullptr ? 1 : sizeof "VEK_NOTICES=" + text_len(notices)];
    if (notices != nullptr) *put_text(put_text(notices_entry, "VEK_NOTICES="), notices) = '\0';
    char *const set[] = {preload, notices == nullptr ? nullptr : notices_entry};
    char *env[entry_count(envp) + 3];
    environment_with(envp, set, 2, env);

    int err = exec_program(argv[prog], argv + prog, env, env_value(envp, "PATH"));
    (Message() << "vekrun: " << argv[prog] << ": " << Error{err} << "\n").send(2);
    return err == ENOENT || err == ENOTDIR ? kNotFound : kNotRunnable;
}

}  // namespace vekrun
