/* The counter service of the self-healing demo: its protocol. The count
 * and each client's last increment number live in ds under "counter", so a
 * restarted incarnation takes them back and a retried increment (the
 * service died between its publish and its answer) is not counted twice. */
#ifndef VEK_HEAL_COUNTER_H
#define VEK_HEAL_COUNTER_H

#include <stdint.h>

enum {
    COUNTER_INCREMENT = 1, /* m1i1 = client (0 or 1), m1i2 = increment number n;
                            * answer: m1i1 = count, m1i2 = that client's last n */
    COUNTER_READ = 2,      /* answer: m1i1 = count, m1i2, m1i3 = the clients' last n */
    COUNTER_CLIENTS = 2
};

/* The value kept in ds: exactly the 12 bytes a ds value holds. */
typedef struct {
    int32_t count;
    int32_t last[COUNTER_CLIENTS];
} counter_state_t;

#define COUNTER_KEY "counter"

#endif
