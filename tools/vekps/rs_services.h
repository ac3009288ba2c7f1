// The services of the running vekrs, from its list request (RS_LIST). A
// small library shared by vekps (printed under the table) and vekweb (the
// page's Services box).
#pragma once

#include <string>
#include <vector>

#include "vek/vekminix.h"
#include "vekstatus_client.h"

// rs's services, asked by a short-lived MINIX process bound as self_name, for
// a second at most: a hung rs does not hang the caller. false with *why set
// when rs does not answer in time or a request fails; while an earlier
// request still hangs, no second one is sent (false at once). The calls'
// log lines are silenced: they are not the caller's output.
bool ask_rs_services(const char *self_name, std::vector<rs_entry_t> *entries, std::string *why);

// "running", "backoff", ... for an entry's state.
const char *rs_state_name(int state);
// How a service last ended: "signal 9", "exit 1", "hung, killed" or "-".
std::string rs_last_end(const rs_entry_t &e);

// Prints rs's services (name, pid, endpoint, state, restarts, how each last
// ended) when rs is bound in st; nothing otherwise.
void print_rs_services(const vekstatus::Status &st);
