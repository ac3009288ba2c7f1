#include "kernel.h"
vek_proc_t veksys;
void *systask_thread(void *) { return nullptr; }
int init_systask() { return 0; }
int do_times(message *) { return 0; }
int do_hello() { return 0; }
