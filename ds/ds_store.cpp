// The data store's table. Keys are compared as their 16 zero-padded bytes.
// A deleted key stays as a tombstone until every subscriber told of the
// change has asked about it, so that the subscriber learns which key went.
#include "ds_store.h"

#include <errno.h>
#include <string.h>

#include <bitset>

namespace ds {

namespace {

struct Entry {
    bool live = false;       // holds a value
    bool tombstone = false;  // deleted, some subscriber not yet told
    int owner = NONE;        // endpoint of the system process that owns the key
    ds_entry_t kv{};
};

struct Subscriber {
    int endpoint = NONE;
    char prefix[DS_KEY_LEN] = {};
    size_t prefix_len = 0;
    std::bitset<kEntries> changed;  // entries changed since it last asked
    bool to_notify = false;         // a change since the last notification
};

Entry g_entries[kEntries];
Subscriber g_subs[kSubscribers];

// The key of e with everything after its first zero byte zeroed.
void normalise(ds_entry_t *e) {
    size_t n = strnlen(e->key, DS_KEY_LEN);
    memset(e->key + n, 0, DS_KEY_LEN - n);
}

// The names of the system processes (pm, fs, rs, ...) own keys: their
// endpoints are fixed, so a restarted service is the same owner.
bool is_system_process(int endpoint) { return endpoint >= 0 && endpoint < FIRST_USER_NR; }

int find(const char *key) {
    for (int i = 0; i < kEntries; i++)
        if (g_entries[i].live && memcmp(g_entries[i].kv.key, key, DS_KEY_LEN) == 0) return i;
    return -1;
}

bool told_everyone(int i) {
    for (const Subscriber &s : g_subs)
        if (s.endpoint != NONE && s.changed.test(size_t(i))) return false;
    return true;
}

// A place for a new key: a free one, else the oldest tombstone (whose
// subscribers then learn of the new key instead); -1 when full.
int free_place() {
    for (int i = 0; i < kEntries; i++)
        if (!g_entries[i].live && !g_entries[i].tombstone) return i;
    for (int i = 0; i < kEntries; i++)
        if (g_entries[i].tombstone) return i;
    return -1;
}

bool matches(const Subscriber &s, const ds_entry_t &kv) {
    return memcmp(s.prefix, kv.key, s.prefix_len) == 0;
}

void mark_changed(int i) {
    for (Subscriber &s : g_subs) {
        if (s.endpoint == NONE || !matches(s, g_entries[i].kv)) continue;
        s.changed.set(size_t(i));
        s.to_notify = true;
    }
}

Subscriber *subscriber_of(int endpoint) {
    for (Subscriber &s : g_subs)
        if (s.endpoint == endpoint) return &s;
    return nullptr;
}

}  // namespace

int publish(int caller, const ds_entry_t &request) {
    ds_entry_t kv = request;
    normalise(&kv);
    if (kv.key[0] == 0) return -EINVAL;
    if (!is_system_process(caller)) return -EPERM;
    int i = find(kv.key);
    if (i >= 0 && g_entries[i].owner != caller) return -EPERM;
    if (i < 0 && (i = free_place()) < 0) return -ENOSPC;
    g_entries[i] = Entry{true, false, caller, kv};
    mark_changed(i);
    return 0;
}

int retrieve(ds_entry_t *e) {
    normalise(e);
    int i = find(e->key);
    if (i < 0) return -ENOENT;
    *e = g_entries[i].kv;
    return 0;
}

int remove(int caller, const ds_entry_t &request) {
    ds_entry_t kv = request;
    normalise(&kv);
    int i = find(kv.key);
    if (i < 0) return -ENOENT;
    if (g_entries[i].owner != caller) return -EPERM;
    g_entries[i].live = false;
    g_entries[i].tombstone = true;
    mark_changed(i);
    if (told_everyone(i)) g_entries[i] = Entry{};
    return 0;
}

int subscribe(int caller, const ds_entry_t &prefix) {
    Subscriber *s = subscriber_of(caller);
    if (!s) s = subscriber_of(NONE);
    if (!s) return -ENOSPC;
    *s = Subscriber{};
    s->endpoint = caller;
    s->prefix_len = strnlen(prefix.key, DS_KEY_LEN);
    memcpy(s->prefix, prefix.key, s->prefix_len);
    return 0;
}

int check(int caller, ds_entry_t *e) {
    Subscriber *s = subscriber_of(caller);
    if (!s || s->changed.none()) return -ENOENT;
    int i = 0;
    while (!s->changed.test(size_t(i))) i++;
    s->changed.reset(size_t(i));
    *e = g_entries[i].kv;
    if (g_entries[i].live) return 0;
    if (told_everyone(i)) g_entries[i] = Entry{};
    return DS_DELETED;
}

void changed_subscribers(int out[kSubscribers + 1]) {
    int n = 0;
    for (Subscriber &s : g_subs) {
        if (s.endpoint == NONE || !s.to_notify) continue;
        s.to_notify = false;
        out[n++] = s.endpoint;
    }
    out[n] = NONE;
}

void reset() {
    for (Entry &e : g_entries) e = Entry{};
    for (Subscriber &s : g_subs) s = Subscriber{};
}

}  // namespace ds
