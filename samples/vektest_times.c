/* vektest_times: the runtime has no wrapper for times, so this call reaches
 * the host and prints the host's clock-tick count. */
#include <stdio.h>
#include <sys/times.h>

int main(void)
{
    struct tms tbuf;
    clock_t ticks = times(&tbuf);
    printf("VEKTEST: Time is: %d\n", (int)ticks);
    return 0;
}
