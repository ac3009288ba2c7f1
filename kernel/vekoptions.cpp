// vekkernel's command line and the explanation of a start that found its
// ports taken.
#include "vekoptions.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "vekowner.h"
#include "vek/vekminix.h"

#ifndef VEK_VERSION
#error "VEK_VERSION comes from the project's version in CMake"
#endif

kernel_options_t kernel_options;

namespace {

constexpr const char *kUsage =
    "usage: vekkernel [--max-slots-per-user N] [--print-config]\n"
    "The vek kernel: keeps the MINIX process table and serves " VEK_HOST
    " ports %d (control)\nand %d (IPC) until it is killed.\n"
    "  --max-slots-per-user N  a Linux user holds at most N user slots at a time\n"
    "                          (1 to 92; default: no limit)\n"
    "  --print-config          print the protocol's host, ports, numbers and codes as\n"
    "                          shell assignments (KEY=VALUE) and exit\n"
    "  --help                  show this help and exit\n"
    "  --version               show the version and exit\n";

constexpr int kUserSlots = NR_PROCS - FIRST_USER_NR;

// A usage error: one line on standard error; the exit status.
int usage_error(const std::string &what)
{
    std::fprintf(stderr, "vekkernel: %s (try 'vekkernel --help')\n", what.c_str());
    return 2;
}

// The value of --max-slots-per-user, or 0 when text is not a number from 1
// to the number of user slots.
int slot_limit(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > kUserSlots)
        return 0;
    return static_cast<int>(n);
}

// The command name of pid, or "" when it cannot be read.
std::string command_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// True when the port on the kernel's host can be bound now.
bool port_free(const sockaddr_in &a)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return true;
    bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The protocol table as shell assignments, one per line: each number under
// its name with VEK_ in front (once), each code as VEK_CODE_<name>.
void print_config()
{
    std::printf("VEK_HOST=%s\n", VEK_HOST);
    auto number = [](const char *name, long value) {
        const char *prefix = std::strncmp(name, "VEK_", 4) == 0 ? "" : "VEK_";
        std::printf("%s%s=%ld\n", prefix, name, value);
    };
    auto code = [](const char *name, long value) { std::printf("VEK_CODE_%s=%ld\n", name, value); };
#define VEK_PRINT_NUMBER_(name, value, ...) number(#name, name);
#define VEK_PRINT_CODE_(name, value, ...) code(#name, name);
    VEK_WIRE_NUMBERS(VEK_PRINT_NUMBER_)
    VEK_WIRE_CODES(VEK_PRINT_CODE_)
    VEK_WIRE_ERRORS(VEK_PRINT_CODE_)
#undef VEK_PRINT_CODE_
#undef VEK_PRINT_NUMBER_
}

}  // namespace

int parse_kernel_options(int argc, char **argv)
{
    const std::string limit_opt = "--max-slots-per-user";
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::printf(kUsage, VEK_CTRL_PORT, VEK_IPC_PORT);
            return 0;
        }
        if (arg == "--print-config") {
            print_config();
            return 0;
        }
        if (arg == "--version") {
            std::printf("vekkernel %s\n", VEK_VERSION);
            return 0;
        }
        const char *value = nullptr;
        if (arg == limit_opt) {
            if (i + 1 == argc)
                return usage_error(limit_opt + " needs a number");
            value = argv[++i];
        } else if (arg.rfind(limit_opt + "=", 0) == 0) {
            value = argv[i] + limit_opt.size() + 1;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option '" + arg + "'");
        } else {
            return usage_error("unexpected argument '" + arg + "'");
        }
        kernel_options.max_slots_per_user = slot_limit(value);
        if (kernel_options.max_slots_per_user == 0)
            return usage_error(limit_opt + " needs a number from 1 to " +
                               std::to_string(kUserSlots) + ", not '" + value + "'");
    }
    return -1;
}

void explain_ports_in_use()
{
    // Only the ports the kernel did not get: it may hold one of them itself.
    for (int port : {VEK_CTRL_PORT, VEK_IPC_PORT}) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = inet_addr(VEK_HOST);
        if (port_free(a))
            continue;
        pid_t holder = udp_port_holder(a);
        if (holder == getpid())
            continue;  // this kernel bound it before the other port failed
        if (holder > 0)
            std::fprintf(stderr, "vekkernel: %s:%d is in use by pid %d (%s): stop it first\n",
                         VEK_HOST, port, holder, command_of(holder).c_str());
        else
            std::fprintf(stderr,
                         "vekkernel: %s:%d is in use by a process this user cannot see: "
                         "stop it first\n", VEK_HOST, port);
    }
}
