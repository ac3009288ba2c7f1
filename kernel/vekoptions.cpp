// vekkernel's command line and the explanation of a start that found its
// ports taken.
#include "vekoptions.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "vekowner.h"
#include "vek/vekminix.h"
#include "vek/vekstatus.h"

#ifndef VEK_VERSION
#error "VEK_VERSION comes from the project's version in CMake"
#endif

kernel_options_t kernel_options;

namespace {

constexpr const char *kUsage =
    "usage: vekkernel [--max-slots-per-user N] [--system-user UID]... "
    "[--max-binds-per-second N] [--print-config]\n"
    "The vek kernel: keeps the MINIX process table and serves " VEK_HOST
    " ports %d (control)\nand %d (IPC) until it is killed.\n"
    "  --max-slots-per-user N  a Linux user other than the kernel's holds at most N\n"
    "                          user slots at a time (1 to 92; default: 32)\n"
    "  --print-config          print the protocol's host, ports, numbers and codes as\n"
    "                          shell assignments (KEY=VALUE) and exit\n"
    "  --system-user UID       this user may bind the system names (pm, fs, ...)\n"
    "                          besides the kernel's own; repeatable\n"
    "  --max-binds-per-second N  a Linux user binds at most N times a second\n"
    "                          (1 to 1000000; default: 1500)\n"
    "  --help                  show this help and exit\n"
    "  --version               show the version and exit\n";

constexpr int kUserSlots = NR_PROCS - FIRST_USER_NR;

// A usage error: one line on standard error; the exit status.
int usage_error(const std::string &what)
{
    std::fprintf(stderr, "vekkernel: %s (try 'vekkernel --help')\n", what.c_str());
    return 2;
}

// The number in text when it lies in [low, high], else -1.
long number_in(const char *text, long low, long high)
{
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < low || n > high)
        return -1;
    return n;
}

// One option that takes a value: its name, range and where it goes.
struct valued_option_t {
    const char *name;
    long low, high;
    void (*store)(long);
};

const valued_option_t kValued[] = {
    {"--max-slots-per-user", 1, kUserSlots,
     [](long n) { kernel_options.max_slots_per_user = static_cast<int>(n); }},
    {"--system-user", 0, 4294967294L,
     [](long n) { kernel_options.system_users.push_back(static_cast<uid_t>(n)); }},
    {"--max-binds-per-second", 1, 1000000,
     [](long n) { kernel_options.max_binds_per_second = static_cast<int>(n); }},
};

// The option of kValued that arg names, alone or as NAME=VALUE (then
// *value points at the value); null when none.
const valued_option_t *valued_option(const char *arg, const char **value)
{
    for (const valued_option_t &o : kValued) {
        size_t len = std::strlen(o.name);
        if (std::strncmp(arg, o.name, len) != 0)
            continue;
        if (arg[len] == '\0')
            return &o;
        if (arg[len] == '=') {
            *value = arg + len + 1;
            return &o;
        }
    }
    return nullptr;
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

// True when the status socket's abstract name can be bound now.
bool status_name_free()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    sockaddr_un a;
    socklen_t len = vek_status_address(&a);
    bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0;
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
        const valued_option_t *opt = valued_option(argv[i], &value);
        if (opt == nullptr && arg.size() > 1 && arg[0] == '-')
            return usage_error("unknown option '" + arg + "'");
        if (opt == nullptr)
            return usage_error("unexpected argument '" + arg + "'");
        if (value == nullptr && i + 1 == argc)
            return usage_error(std::string(opt->name) + " needs a number");
        if (value == nullptr)
            value = argv[++i];
        long n = number_in(value, opt->low, opt->high);
        if (n < 0)
            return usage_error(std::string(opt->name) + " needs a number from " +
                               std::to_string(opt->low) + " to " + std::to_string(opt->high) +
                               ", not '" + value + "'");
        opt->store(n);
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

void explain_status_name_in_use()
{
    if (status_name_free())
        return;
    pid_t holder = unix_name_holder(VEK_STATUS_SOCKET);
    if (holder > 0 && holder != getpid())
        std::fprintf(stderr,
                     "vekkernel: the status socket @%s is in use by pid %d (%s): stop it first\n",
                     VEK_STATUS_SOCKET, holder, command_of(holder).c_str());
    else if (holder != getpid())
        std::fprintf(stderr,
                     "vekkernel: the status socket @%s is in use by a process this user cannot "
                     "see: stop it first\n", VEK_STATUS_SOCKET);
}
