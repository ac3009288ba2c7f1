/* echo_client ENDPOINT [COUNT]: sends COUNT (default 3) requests to the
 * echo server at ENDPOINT with mnx_sendrec, checks each reply and prints it.
 * Exits 0 only when every reply is right. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vek/kcall.h>

#include "echo.h"

/* Send "ping N" and check the answer. Returns 1 when it is right. */
static int ping(vek_proc_t *self, int server, int n) {
    message m;
    memset(&m, 0, sizeof m);
    m.m_type = ECHO_REQUEST;
    char text[sizeof m.m_u.m_m3.m3ca1];
    snprintf(text, sizeof text, "ping %d", n % 100000); /* fits m3ca1 */
    memcpy(m.m_u.m_m3.m3ca1, text, sizeof text);

    int rc = mnx_sendrec(server, &m, self); /* the reply replaces m */
    if (rc != 0) {
        printf("echo_client: ping %d: mnx_sendrec failed: %d\n", n, rc);
        return 0;
    }
    int ok = m.m_type == ECHO_REPLY && m.m_source == server &&
             strncmp(m.m_u.m_m3.m3ca1, text, sizeof text) == 0;
    printf("echo_client: reply %d: \"%.14s\" from %d, answer #%d: %s\n", n,
           m.m_u.m_m3.m3ca1, m.m_source, m.m_u.m_m3.m3i1, ok ? "ok" : "WRONG");
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SERVER_ENDPOINT [COUNT]\n", argv[0]);
        return 2;
    }
    int server = atoi(argv[1]);
    int count = argc > 2 ? atoi(argv[2]) : 3;
    setvbuf(stdout, NULL, _IOLBF, 0);

    vek_proc_t self;
    int rc = mnx_open("echocli", &self);
    if (rc != 0) {
        fprintf(stderr, "echo_client: mnx_open failed: %d (is vekkernel running?)\n", rc);
        return 1;
    }
    printf("echo_client: endpoint %d, server %d\n", self.p_endpoint, server);
    int good = 0;
    for (int n = 1; n <= count; n++)
        good += ping(&self, server, n);
    mnx_close(&self);
    printf("echo_client: %d of %d replies ok\n", good, count);
    return good == count ? 0 : 1;
}
