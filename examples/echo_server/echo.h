/* What the echo server and its client agree on. */
#ifndef ECHO_H
#define ECHO_H

#define ECHO_REQUEST 1 /* m_type of a request: echo the text in m3ca1 */
#define ECHO_REPLY 2   /* m_type of the answer; m3i1 counts the answers so far */

#endif /* ECHO_H */
