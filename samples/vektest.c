/* vektest: the liveness sample with its own system-call stub. It carries its
 * own descriptor mnxproc, which the runtime (when loaded) binds in place of
 * its own, and its own _syscall/getpid pair, so its getpid goes straight to
 * the process manager through libkcall. */
#include <stdio.h>
#include <unistd.h>

#include "vek/vekminix.h"

/* The process's one descriptor: the runtime binds this very record. */
vek_proc_t mnxproc;

int main(void)
{
    printf("VEKTEST: My VeK pid is %d\n", getpid());
    puts("VEKTEST: sleeping 60 secs to wait for HELLO");
    /* Flushed before the sleep so that a piped reader sees the lines now. */
    fflush(stdout);
    sleep(60);
    printf("VEKTEST: Exiting gracefully");
    return 0;
}
