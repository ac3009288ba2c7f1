// Binding a benchmark role through libkcall, shared by the roles that talk
// to the real kernel.
#pragma once

#include "vek/vekminix.h"

namespace vekbench {

// Opens the channels and binds as name; 0 or the failing call's result.
int bind_as(vek_proc_t *me, const char *name);
// Binds as PREFIX followed by the pair's number ("bsrv0"); as bind_as.
int bind_role(vek_proc_t *me, const char *prefix, int pair);
// Unbinds and closes the channels.
void unbind(vek_proc_t *me);

}  // namespace vekbench
