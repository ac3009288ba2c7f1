// vekkernel's command line: its settings and the usual --help and
// --version. Everything else about the kernel is fixed (host, ports, table).
#pragma once

#include <sys/types.h>

#include <vector>

// The default of --max-binds-per-second: at this rate one user needs more
// than an hour to make an endpoint repeat.
constexpr int DEFAULT_BINDS_PER_SECOND = 1500;

// The default of --max-slots-per-user: a third of the 92 user slots, so
// that one user leaves the others room, and well above what an honest
// `make -j2` under vekrun holds (its live processes and the slots resting
// between generations; see docs/reliability.md).
constexpr int DEFAULT_SLOTS_PER_USER = 32;

struct kernel_options_t {
    // The most user slots one Linux user (not the kernel's own) may hold
    // at a time; 0: no limit.
    int max_slots_per_user = DEFAULT_SLOTS_PER_USER;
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

// After a failed start: when another process holds the status socket's
// abstract name, says on standard error which (or that it cannot tell).
void explain_status_name_in_use();
