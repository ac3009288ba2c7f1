#include "kernel.h"
char copybuf[VEK_BUF_SIZE];
int do_copyin(ipc_t *) { return 0; }
int do_copyout(ipc_t *) { return 0; }
bool ctrl_backlog_pop(ipc_t *) { return false; }
