// vekkernel's command line: its settings and the usual --help and
// --version. Everything else about the kernel is fixed (host, ports, table).
#pragma once

#include <sys/types.h>

#include <vector>

// The default of --max-binds-per-second: at this rate one user needs more
// than an hour to make an endpoint repeat.
constexpr int DEFAULT_BINDS_PER_SECOND = 1500;

struct kernel_options_t {
    // The most user slots one Linux user may hold at a time; 0: no limit.
    int max_slots_per_user = 0;
    // Users besides the kernel's own that may bind the system names.
    std::vector<uid_t> system_users;
    // The most control BINDs one Linux user may make in a second.
    int max_binds_per_second = DEFAULT_BINDS_PER_SECOND;
};

extern kernel_options_t kernel_options;

// Reads argv into kernel_options. -1: go on and start the kernel. Otherwise
// the status to exit with at once: 0 after --help or --version (printed on
// standard output), 2 after a one-line error on standard error.
int parse_kernel_options(int argc, char **argv);

// After a failed start: says on standard error, in one line per port, which
// process holds a port the kernel could not bind (or that it cannot tell).
void explain_ports_in_use();
