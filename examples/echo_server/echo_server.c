/* echo_server [COUNT]: a MINIX server. It binds under the name "echo",
 * prints its endpoint, and answers every ECHO_REQUEST with an ECHO_REPLY
 * carrying the same text. With COUNT it stops after that many answers and
 * unbinds; without, it serves until it is killed. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

#include "echo.h"

static vek_proc_t self;
static atomic_int stopping;

/* The kernel probes processes it has not heard from (HELLO on the control
 * channel) and frees the slot of one that never answers. A server can wait
 * in mnx_receive for a long time, so this thread answers the probes. It
 * polls, so that it can be stopped before mnx_unbind uses the same channel. */
static void *answer_probes(void *unused) {
    (void)unused;
    ipc_t *ctl = &self.kipc;
    while (!atomic_load(&stopping)) {
        if (ipc_rcv_timeout(ctl, 200) != 0 || ctl->vekmsg.code != HELLO)
            continue;
        ctl->vekmsg.code = HELLO_ACK; /* the probe's message goes back as it came */
        ctl->vekmsg.spid = self.p_pid;
        ctl->vekmsg.seq = 0;
        ctl->vekmsg.p_nr = self.p_nr;
        ctl->vekmsg.p_endpoint = self.p_endpoint;
        ctl->vekmsg.srcdst = 0;
        ipc_send(ctl);
    }
    return NULL;
}

/* Receive one request and answer it. Returns 1 when answered, 0 when the
 * message was not a request (ignored), negative on a call failure. */
static int serve_one(int answered) {
    message m;
    int rc = mnx_receive(ANY, &m, &self);
    if (rc != 0) return rc;
    if (m.m_type != ECHO_REQUEST) {
        printf("echo_server: ignored message of type %d from %d\n", m.m_type, m.m_source);
        return 0;
    }
    int client = m.m_source; /* filled in by the kernel: who sent it */
    m.m_type = ECHO_REPLY;   /* the text in m3ca1 goes back unchanged */
    m.m_u.m_m3.m3i1 = answered + 1;
    rc = mnx_send(client, &m, &self);
    if (rc != 0) return rc;
    printf("echo_server: answered \"%.14s\" to %d\n", m.m_u.m_m3.m3ca1, client);
    return 1;
}

int main(int argc, char **argv) {
    int count = argc > 1 ? atoi(argv[1]) : -1;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (echo_join(&self, "echo") != 0) return 1;
    printf("echo_server: endpoint %d\n", self.p_endpoint);

    pthread_t prober;
    int rc = pthread_create(&prober, NULL, answer_probes, NULL);
    if (rc != 0) {
        fprintf(stderr, "echo_server: pthread_create failed: %d\n", rc);
        mnx_unbind(&self);
        return 1;
    }
    int answered = 0;
    while (count < 0 || answered < count) {
        rc = serve_one(answered);
        if (rc < 0) {
            fprintf(stderr, "echo_server: MINIX call failed: %d\n", rc);
            break;
        }
        answered += rc;
    }

    atomic_store(&stopping, 1);
    pthread_join(prober, NULL);
    int unbound = mnx_unbind(&self);
    ipc_close(&self);
    printf("echo_server: %d answered, unbound (%d)\n", answered, unbound);
    return rc < 0 || unbound != 0;
}
