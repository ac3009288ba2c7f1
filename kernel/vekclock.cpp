#include "kernel.h"
vek_proc_t vekck;
void init_clock() {}
int set_clock_handler() { return 0; }
void clock_handler(int) {}
void do_clocktick() {}
int do_synclinux() { return 0; }
int walltime() { return 0; }
int get_uptime() { return 0; }
