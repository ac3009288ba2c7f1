/* What the echo server and its client agree on, and how both join vek. */
#ifndef ECHO_H
#define ECHO_H

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vek/kcall.h>

#define ECHO_REQUEST 1 /* m_type of a request: echo the text in m3ca1 */
#define ECHO_REPLY 2   /* m_type of the answer; m3i1 counts the answers so far */

/* Open the channels of *self and bind it under name (at most 8 characters).
 * Returns 0, or the failing call's result after printing why. */
static inline int echo_join(vek_proc_t *self, const char *name) {
    memset(self, 0, sizeof *self);
    int rc = ipc_open(self);
    if (rc != 0) {
        fprintf(stderr, "%s: ipc_open failed: %d\n", name, rc);
        return rc;
    }
    self->p_pid = getpid();
    strncpy(self->p_name, name, sizeof self->p_name);
    rc = mnx_bind(self);
    if (rc != 0) {
        fprintf(stderr, "%s: mnx_bind failed: %d (is vekkernel running?)\n", name, rc);
        ipc_close(self);
    }
    return rc;
}

#endif /* ECHO_H */
