/* A program the fault tests run under the runtime (vekrun).
 *
 *   fault_proc hold FILE          prints "ready endpoint=N" (0 when unbound), waits
 *                                 until FILE exists, exits 0
 *   fault_proc send|receive|sendrec ENDPOINT
 *                                 prints "blocking", makes that MINIX call with the
 *                                 runtime's descriptor, prints its result
 *
 * It is not linked with the runtime: the descriptor is looked up by name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vek/kcall.h"

static int hold(const char *path) {
    const vek_proc_t *me = (const vek_proc_t *)dlsym(RTLD_DEFAULT, "mnxproc");
    printf("ready endpoint=%d\n", me != NULL ? me->p_endpoint : 0);
    fflush(stdout);
    while (access(path, F_OK) != 0) usleep(20000);
    return 0;
}

static int block(const char *call, int endpoint) {
    vek_proc_t *me = (vek_proc_t *)dlsym(RTLD_DEFAULT, "mnxproc");
    if (me == NULL || me->p_endpoint == 0) {
        printf("not bound\n");
        return 1;
    }
    message m;
    memset(&m, 0, sizeof m);
    m.m_type = 4711;
    printf("blocking endpoint=%d\n", me->p_endpoint);
    fflush(stdout);
    int rc;
    if (strcmp(call, "send") == 0)
        rc = mnx_send(endpoint, &m, me);
    else if (strcmp(call, "receive") == 0)
        rc = mnx_receive(endpoint, &m, me);
    else
        rc = mnx_sendrec(endpoint, &m, me);
    printf("returned %d\n", rc);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(argv[2]);
    if (argc == 3) return block(argv[1], atoi(argv[2]));
    fprintf(stderr, "usage: fault_proc hold FILE | send|receive|sendrec ENDPOINT\n");
    return 2;
}
