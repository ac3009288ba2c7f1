/* sigint_demo: a registered SIGINT handler. A SIGINT runs it through the
 * runtime's dispatcher; pause then returns and the program ends normally. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

static void sigHandler(int sig)
{
    (void)sig;
    puts("U cannot kill with SIGINT on this MINIX ;)");
}

int main(void)
{
    printf("MINIX: Installing MINIX handler for signal %d...\n", SIGINT);
    if (signal(SIGINT, sigHandler) == SIG_ERR)
        puts("MINIX: <Error>");
    else
        puts("MINIX: <OK>");
    puts("MINIX: Waiting for signal..");
    /* Flushed so that whoever sends the SIGINT can see we are waiting. */
    fflush(stdout);
    pause();
    puts("Do we reach here??");
    return 0;
}
