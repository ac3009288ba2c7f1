/* Exits 0 when the thread-specific data of its library (key_holder) is still
 * its own at main, 1 when the runtime's start-up wrote over it. */
int key_holder_intact(void);

int main(void) { return key_holder_intact() ? 0 : 1; }
