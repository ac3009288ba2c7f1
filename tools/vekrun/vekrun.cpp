// vekrun [OPTION...] PROGRAM [ARG...]: runs a program as a MINIX process by
// loading the process runtime libveklib.so ahead of libc (LD_PRELOAD) and
// exec'ing it. -q and --notices=WHERE set VEK_NOTICES for the runtime.
//
// The library is VEK_LIB when set; otherwise it is found beside this program:
// <dir of vekrun>/../lib/ (the build tree and most install prefixes) or
// <dir of vekrun>/../<install libdir>/.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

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

std::string dir_of_self() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    std::string s(path);
    return s.substr(0, s.rfind('/'));
}

// Absolute path of an existing file, or "" when there is none. Only the
// folder is resolved: the file keeps its name (a link to a versioned file).
std::string existing(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    char resolved[PATH_MAX];
    if (file.empty() || realpath(dir.empty() ? "/" : dir.c_str(), resolved) == nullptr) return "";
    std::string full = std::string(resolved) + "/" + file;
    return access(full.c_str(), R_OK) == 0 ? full : "";
}

// Where the runtime is, or "" after telling the user where it looked.
std::string find_runtime() {
    const char *env = getenv("VEK_LIB");
    if (env != nullptr && *env != '\0') {
        std::string lib = existing(env);
        if (lib.empty()) fprintf(stderr, "vekrun: VEK_LIB=%s: no such library\n", env);
        return lib;
    }
    std::string dir = dir_of_self();
    std::vector<std::string> tried = {dir + "/../lib/" + kLibName,
                                      dir + "/../" VEK_INSTALL_LIBDIR "/" + kLibName};
    for (const auto &candidate : tried) {
        std::string lib = existing(candidate);
        if (!lib.empty()) return lib;
    }
    fprintf(stderr, "vekrun: cannot find %s (looked for %s and %s; set VEK_LIB)\n", kLibName,
            tried[0].c_str(), tried[1].c_str());
    return "";
}

// A sanitizer runtime must come first in LD_PRELOAD: it keeps its place.
bool is_sanitizer_runtime(const std::string &entry) {
    std::string base = entry.substr(entry.rfind('/') + 1);
    return base.rfind("libasan", 0) == 0 || base.rfind("libtsan", 0) == 0 ||
           base.rfind("libubsan", 0) == 0;
}

// The new LD_PRELOAD: the runtime in front of what was there, behind any
// sanitizer runtime at its head (and VEK_SANITIZER_RUNTIME when vekrun was
// built with one, since then the runtime needs it).
std::string preload_with(const std::string &lib, const char *old) {
    std::vector<std::string> entries;
    std::string rest = old ? old : "";
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find_first_of(": ", start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) entries.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    size_t pos = 0;
    while (pos < entries.size() && is_sanitizer_runtime(entries[pos])) ++pos;
#ifdef VEK_SANITIZER_RUNTIME
    if (pos == 0) entries.insert(entries.begin(), VEK_SANITIZER_RUNTIME), pos = 1;
#endif
    entries.insert(entries.begin() + long(pos), lib);
    std::string out;
    for (const auto &e : entries) out += (out.empty() ? "" : ":") + e;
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
    std::string lib = find_runtime();
    if (lib.empty()) return kNotFound;
    std::string preload = preload_with(lib, getenv("LD_PRELOAD"));
    if (setenv("LD_PRELOAD", preload.c_str(), 1) != 0) {
        fprintf(stderr, "vekrun: cannot set LD_PRELOAD: %s\n", strerror(errno));
        return kNotFound;
    }
    execvp(argv[prog], argv + prog);
    int err = errno;
    fprintf(stderr, "vekrun: %s: %s\n", argv[prog], strerror(err));
    return err == ENOENT || err == ENOTDIR ? kNotFound : kNotRunnable;
}
