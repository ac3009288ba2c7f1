// The data store's table: small named values, each owned by the system
// process that published it first, and the subscriptions with what changed
// for each subscriber since it last asked.
#pragma once

#include "vek/vekminix.h"

namespace ds {

constexpr int kEntries = 64;       // keys held at once
constexpr int kSubscribers = 16;   // subscriptions held at once

// 0, or the negative errno the request is answered with.
int publish(int caller, const ds_entry_t &e);
int retrieve(ds_entry_t *e);
int remove(int caller, const ds_entry_t &e);
int subscribe(int caller, const ds_entry_t &prefix);
// The next change for caller: 0 (e holds the key and its value),
// DS_DELETED (e holds the key), or -ENOENT when there is none.
int check(int caller, ds_entry_t *e);

// The subscribers to notify after a change, NONE-terminated, in *out.
void changed_subscribers(int out[kSubscribers + 1]);

// Forgets everything (the tests' fresh store).
void reset();

}  // namespace ds
