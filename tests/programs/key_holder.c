/* A library of key_probe's: its initializer takes a thread-specific key
 * before the runtime's start-up runs (a program's libraries are initialized
 * before a preloaded one), as glib does in many programs. */
#include <pthread.h>

static int mark;
static pthread_key_t key;

__attribute__((constructor)) static void take_key(void) {
    pthread_key_create(&key, 0);
    pthread_setspecific(key, &mark);
}

/* True while the main thread's value of the key is the one set above. */
int key_holder_intact(void) { return pthread_getspecific(key) == &mark; }
