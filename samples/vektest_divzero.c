/* vektest_divzero: an integer division by zero with no handler registered.
 * The runtime's default action for SIGFPE unbinds the process and ends it
 * with status 0, so the last line is never printed. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("VEKTEST: My pid is %d\n", getpid());
    fflush(stdout);
    sleep(2);
    /* Both operands volatile: the compiler may neither fold the division nor
     * turn 1 / x into a comparison (which it does for a constant 1), so the
     * machine's divide instruction runs and traps. */
    volatile int one = 1;
    volatile int zero = 0;
    volatile int result = one / zero;
    (void)result;
    printf("VEKTEST: Exiting gracefully");
    return 0;
}
