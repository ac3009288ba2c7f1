// The services of the running vekrs, from its list request (RS_LIST).
#pragma once

#include "vekstatus_client.h"

// Prints rs's services (name, pid, endpoint, state, restarts, how each last
// ended) when rs is bound in st; nothing otherwise. A MINIX process of its
// own asks, for a second at most: a hung rs does not hang the caller.
void print_rs_services(const vekstatus::Status &st);
