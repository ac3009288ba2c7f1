// vekpm's command line (--help, --version, nothing else) and the one-line
// explanation of a bind that failed.
#pragma once

// -1: go on and run. Otherwise the status to exit with at once: 0 after
// --help or --version, 2 after a one-line error on standard error.
int parse_pm_options(int argc, char **argv);

// Says on standard error why binding as "pm" failed, from mnx_bind's result.
void explain_bind_failure(int rcode);
