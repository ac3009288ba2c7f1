/* fpe_demo: a registered SIGFPE handler. The runtime's dispatcher runs it
 * after the division traps; when it returns the division runs again and
 * traps again, so the handler lines repeat until the program is stopped. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static void sigHandler(int sig)
{
    (void)sig;
    puts("U cannot divide by zero on MINIX ;)");
}

int main(void)
{
    printf("MINIX: Installing MINIX handler for signal %d...\n", SIGFPE);
    /* The runtime's registration text ends in a tab, so the answer stands on
     * its line. */
    if (signal(SIGFPE, sigHandler) == SIG_ERR)
        puts("MINIX: <Error>");
    else
        puts("MINIX: <OK>");
    fflush(stdout);
    /* Both operands volatile, so that the divide instruction itself runs
     * (and runs again after the handler returns). */
    volatile int ten = 10;
    volatile int zero = 0;
    volatile int result = ten / zero;
    (void)result;
    sleep(60);
    puts("Do we reach here??");
    return 0;
}
