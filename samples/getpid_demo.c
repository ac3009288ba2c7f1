/* getpid_demo: a plain program whose getpid is answered by the process
 * manager once the runtime is loaded; it then stays silent for a minute so
 * that the kernel probes it with HELLO and its container thread answers. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("GETPID_DEMO: My VeK pid is %d\n", getpid());
    puts("GETPID_DEMO: sleeping 60 secs to wait for HELLO");
    /* Flushed before the sleep so that a piped reader sees the lines now. */
    fflush(stdout);
    sleep(60);
    printf("GETPID_DEMO: Exiting gracefully");
    return 0;
}
