// The MINIX pids the process manager gives out. They lie above the highest
// pid Linux can give (4,194,304), so that a MINIX pid used as a Linux one
// (kill $$ from a script) reaches nobody, never an unrelated process. After
// INT_MAX the count starts again at the first one, passing over the pids
// still in use.
#pragma once

#include <climits>
#include <functional>

constexpr int kFirstMinixPid = 4194305;

// The next MINIX pid at or after *next for which in_use is false, wrapping
// from INT_MAX to kFirstMinixPid; *next moves past it. At most as many pids
// are passed over as are in use (a process manager holds one per slot).
int take_minix_pid(int *next, const std::function<bool(int)> &in_use);
