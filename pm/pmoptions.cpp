// vekpm's command line and its start-up messages.
#include "pmoptions.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "vek/vekipc.h"
#include "vek/vekminix.h"

#ifndef VEK_VERSION
#error "VEK_VERSION comes from the project's version in CMake"
#endif

namespace {

// The 5 s in this text is typed by hand; the real wait is kKernelWaitSeconds in vekpm.cpp, so
// change both together.
constexpr const char *kUsage =
    "usage: vekpm\n"
    "The process manager's stand-in: binds to the running vekkernel as \"pm\"\n"
    "(endpoint 0) and answers GETPID and FORK until it is killed. Started\n"
    "before the kernel serves, it waits up to 5 s for it.\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

// Only argv[1] is examined: "vekpm --help extra" prints the help and returns 0. main exits on any
// result of 0 or more, before it touches the kernel.
int parse_pm_options(int argc, char **argv)
{
    if (argc < 2)
        return -1;
    std::string arg = argv[1];
    if (arg == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (arg == "--version") {
        std::printf("vekpm %s\n", VEK_VERSION);
        return 0;
    }
    // "-x" is an unknown option; a lone "-", an empty argument or "pm" is an unexpected argument.
    const char *what = arg.size() > 1 && arg[0] == '-' ? "unknown option" : "unexpected argument";
    std::fprintf(stderr, "vekpm: %s '%s' (try 'vekpm --help')\n", what, arg.c_str());
    return 2;
}

// Called only after a first probe with no wait has timed out, so a kernel already serving causes
// no such line.
void say_waiting_for_kernel(int seconds)
{
    std::fprintf(stderr, "vekpm: waiting up to %d s for vekkernel on %s:%d and %d...\n", seconds, VEK_HOST,
                 VEK_CTRL_PORT, VEK_IPC_PORT);
}

void explain_bind_failure(int rcode)
{
    // EPERM is matched negated, the other two codes as defined; keep each sign when adding a case.
    if (rcode == -EPERM)
        std::fprintf(stderr, "vekpm: vekkernel's ports are held by another user's process: not bound\n");
    else if (rcode == ETABLEFULL)
        std::fprintf(stderr, "vekpm: \"pm\" is already bound: another process manager is running\n");
    else if (rcode == VEK_ETIMEDOUT)
        std::fprintf(stderr, "vekpm: no vekkernel serves on %s:%d: start it first\n", VEK_HOST,
                     VEK_CTRL_PORT);
    else
        std::fprintf(stderr, "vekpm: cannot bind as \"pm\" (rcode %d)\n", rcode);
}
