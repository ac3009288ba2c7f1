#include "kernel.h"
void block_kernel_signals() {}
int start_signal_thread() { return 0; }
