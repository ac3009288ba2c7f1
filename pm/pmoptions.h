// vekpm's command line (--help, --version, nothing else), the line that says
// it waits for the kernel, and the one-line explanation of a bind that failed.
#pragma once

// -1: go on and run. Otherwise the status to exit with at once: 0 after
// --help or --version, 2 after a one-line error on standard error.
int parse_pm_options(int argc, char **argv);

// Says on standard error why binding as "pm" failed, from the result of
// mnx_wait_kernel or mnx_bind.
void explain_bind_failure(int rcode);

// Says on standard error, once, that vekpm waits up to seconds for the kernel.
void say_waiting_for_kernel(int seconds);
