/* test: the smallest MINIX process, one getpid answered by the process
 * manager when the runtime is loaded. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    printf("TEST: getpid returns = %d\n", getpid());
    return 0;
}
