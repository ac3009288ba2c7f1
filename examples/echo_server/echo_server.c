/* echo_server [COUNT]: a MINIX server. It binds under the name "echo",
 * prints its endpoint, and answers every ECHO_REQUEST with an ECHO_REPLY
 * carrying the same text. With COUNT it stops after that many answers and
 * unbinds; without, it serves until it is killed. mnx_open also answers the
 * kernel's liveness probes, so the server may wait for clients as long as
 * it likes. */
#include <stdio.h>
#include <stdlib.h>
#include <vek/kcall.h>

#include "echo.h"

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : -1, answered = 0, rc = 0;
    vek_proc_t self;
    if ((rc = mnx_open("echo", &self)) != 0) {
        fprintf(stderr, "echo_server: mnx_open failed: %d (is vekkernel running?)\n", rc);
        return 1;
    }
    printf("echo_server: endpoint %d\n", self.p_endpoint);
    fflush(stdout);
    while (count < 0 || answered < count) {
        message m;
        if ((rc = mnx_receive(ANY, &m, &self)) != 0) break;
        if (m.m_type != ECHO_REQUEST) continue; /* a notification, say */
        m.m_type = ECHO_REPLY;                  /* the text in m3ca1 goes back as it came */
        m.m_u.m_m3.m3i1 = answered + 1;
        /* Only a caller waiting in mnx_sendrec takes the answer: one that sent
         * with a plain mnx_send is not waiting, and must not hold the server. */
        if (mnx_sendnb(m.m_source, &m, &self) == 0) answered++;
        else printf("echo_server: %d was not waiting for the answer: dropped\n", m.m_source);
        fflush(stdout);
    }
    int closed = mnx_close(&self);
    printf("echo_server: %d answered, unbound (%d)\n", answered, closed);
    return rc != 0 || closed != 0;
}
