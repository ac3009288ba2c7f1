#include "kernel.h"
int send_container(kproc_t *, int, int) { return 0; }
void sigusr1(int) {}
