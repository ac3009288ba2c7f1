// vekrun [OPTION...] PROGRAM [ARG...]: runs a program as a MINIX process by
// loading the process runtime libveklib.so ahead of libc (LD_PRELOAD) and
// exec'ing it. -q, --notices=WHERE, --trace=WHERE and --all-signals set
// VEK_NOTICES, VEK_TRACE and VEK_SIGNALS for the runtime. Unless asked
// otherwise, the runtime's notices go to standard error: a program run
// through the launcher keeps its standard output its own.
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

// Where the launcher sends the runtime's notices when neither --notices nor
// VEK_NOTICES says: mixed into the program's standard output they would
// corrupt whatever captures it ($(...), a pipe, a script that parses it).
constexpr const char *kLauncherNotices = "stderr";

void usage(int fd) {
    (Message() << "usage: vekrun [-q] [--notices=WHERE] [--trace=WHERE] [--all-signals] PROGRAM [ARG...]\n"
                  "Runs PROGRAM as a MINIX process (libveklib.so preloaded).\n"
                  "  -q                 the runtime prints nothing of its own\n"
                  "                     (--notices=none --trace=none)\n"
                  "  --notices=WHERE    where the runtime's notices go: stderr (default\n"
                  "                     under vekrun), stdout (a runtime preloaded by hand\n"
                  "                     writes them there), none, or a file to append to\n"
                  "  --trace=WHERE      where its trace and error lines go: stderr\n"
                  "                     (default), stdout, none, or a file to append to\n"
                  "  --all-signals      call the program's handler of every signal, not\n"
                  "                     only SIGINT's and SIGFPE's (VEK_SIGNALS=all)\n"
                  "  --help, --version  this text; the version\n"
                  "Environment: VEK_LIB (the runtime's path), VEK_NOTICES, VEK_TRACE and\n"
                  "VEK_SIGNALS (as the options).\n")
        .send(fd);
}

// What the options ask of the runtime; nullptr where none asks.
struct Settings {
    const char *notices = nullptr;
    const char *trace = nullptr;
    const char *signals = nullptr;
};

// The value of "--NAME=VALUE" in *value when opt is that option; false when
// it is another. An empty value is refused with *bad set.
bool option_value(const char *opt, const char *prefix, const char **value, bool *bad) {
    if (!starts_with(opt, prefix)) return false;
    const char *v = opt + text_len(prefix);
    if (*v == '\0') {
        (Message() << "vekrun: " << opt << " needs a value: stdout, stderr, none or a file\n").send(2);
        *bad = true;
    }
    *value = v;
    return true;
}

// Reads the options before PROGRAM into *set; returns the index of PROGRAM,
// or -1 after printing what was asked (*status 0) or why the line is wrong.
int parse_options(int argc, char **argv, Settings *set, int *status) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *opt = argv[i];
        bool bad = false;
        if (text_equal(opt, "--")) {
            ++i;
            break;
        }
        if (text_equal(opt, "-q")) {
            set->notices = set->trace = "none";
        } else if (option_value(opt, "--notices=", &set->notices, &bad) ||
                   option_value(opt, "--trace=", &set->trace, &bad)) {
            if (bad) return *status = kUsage, -1;
        } else if (text_equal(opt, "--all-signals")) {
            set->signals = "all";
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

// Room for the entry "NAME=value" (1 when there is no value).
size_t entry_size(const char *name, const char *value) {
    return value == nullptr ? 1 : text_len(name) + text_len(value) + 2;
}

// Writes "NAME=value" into out (entry_size bytes); nullptr when no value.
char *make_entry(char *out, const char *name, const char *value) {
    if (value == nullptr) return nullptr;
    *put_text(put_text(put_text(out, name), "="), value) = '\0';
    return out;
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
    Settings wanted;
    int prog = parse_options(argc, argv, &wanted, &status);
    if (prog < 0) return status;
    if (wanted.notices == nullptr) {
        const char *inherited = env_value(envp, "VEK_NOTICES");
        if (inherited == nullptr || *inherited == '\0') wanted.notices = kLauncherNotices;
    }
    char lib[PATH_MAX];
    if (!find_runtime(envp, lib)) return kNotFound;

    const char *old = env_value(envp, "LD_PRELOAD");
    char preload[sizeof "LD_PRELOAD=" + preload_size(lib, old)];
    preload_with(lib, old, put_text(preload, "LD_PRELOAD="));
    char notices[entry_size("VEK_NOTICES", wanted.notices)];
    char trace[entry_size("VEK_TRACE", wanted.trace)];
    char signals[entry_size("VEK_SIGNALS", wanted.signals)];
    char *const set[] = {preload, make_entry(notices, "VEK_NOTICES", wanted.notices),
                         make_entry(trace, "VEK_TRACE", wanted.trace),
                         make_entry(signals, "VEK_SIGNALS", wanted.signals)};
    constexpr int kSet = sizeof set / sizeof set[0];
    char *env[entry_count(envp) + kSet + 1];
    environment_with(envp, set, kSet, env);

    int err = exec_program(argv[prog], argv + prog, env, env_value(envp, "PATH"));
    (Message() << "vekrun: " << argv[prog] << ": " << Error{err} << "\n").send(2);
    return err == ENOENT || err == ENOTDIR ? kNotFound : kNotRunnable;
}

}  // namespace vekrun
