// vekkernel's command line: its one setting and the usual --help and
// --version. Everything else about the kernel is fixed (host, ports, table).
#pragma once

struct kernel_options_t {
    // The most user slots one Linux user may hold at a time; 0: no limit.
    int max_slots_per_user = 0;
};

extern kernel_options_t kernel_options;

// Reads argv into kernel_options. -1: go on and start the kernel. Otherwise
// the status to exit with at once: 0 after --help or --version (printed on
// standard output), 2 after a one-line error on standard error.
int parse_kernel_options(int argc, char **argv);

// After a failed start: says on standard error, in one line per port, which
// process holds a port the kernel could not bind (or that it cannot tell).
void explain_ports_in_use();
