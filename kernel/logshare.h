// Each user's share of the kernel's trace lines. The log files are capped,
// so a flood of one user's requests, each traced, would push every other
// user's lines out of them. While other users' lines compete (a user that
// traced within the last ten minutes competes), a user's trace lines beyond
// its share of the lines a second are summarised per place and second, as
// the refusal lines are: the first lines of a second are written, the others
// counted into "... N more like this from user U" once the second is over.
// A user alone is never summarised, nor one beside the sources whose user
// is not known yet (every bind's first line is theirs). The kernel's lines that answer no
// request (start-up, the clock, the liveness pass) belong to nobody and are
// always written.
#pragma once

#include <sys/types.h>

// Trace lines a second that the log's size allows for ten minutes of every
// user's lines (two files of 64 MiB, lines of about 100 bytes); each
// competing user's share is this divided by the number of them.
constexpr int LOG_LINES_PER_SECOND = 2000;
// Users whose lines came within this many seconds compete.
constexpr long LOG_COMPETE_SECONDS = 600;
// The user of the lines of a request whose source's user is not known (an
// unbound socket, a socket that is not the named process's): counted as
// one user of its own.
constexpr long LOG_UNKNOWN_USER = -2;
// The lines of no request: never summarised.
constexpr long LOG_NO_USER = -1;

// The share's bookkeeping, without a clock or a log of its own, so that it
// is tested as it stands: users and places are given, summaries handed out.
class log_share_t {
public:
    static constexpr int USERS = 64;    // users remembered at once (the oldest forgotten)
    static constexpr int PLACES = 128;  // (user, place) summaries open at once

    // A trace line of uid at place (module, func, line) in second now: true
    // to write it, false when it is counted into its summary.
    bool admit(long uid, const char *module, const char *func, unsigned line, long now);

    // Hands each summary of a second before now (all of them with
    // every = true) to emit(uid, module, func, line, count), then forgets it.
    // False when nothing can be due: the places were last looked at in this
    // very second and none was pushed out since (the clock never goes back,
    // so every count left then is of this second).
    template <class Emit>
    bool summaries(long now, bool every, Emit emit)
    {
        if (!every && now == swept_ && evicted_.more == 0)
            return false;
        swept_ = now;
        if (evicted_.more > 0)
            emit(evicted_.uid, evicted_.module, evicted_.func, evicted_.line, evicted_.more);
        evicted_.more = 0;
        for (place_t &p : places_)
            if (p.more > 0 && (every || p.second != now)) {
                emit(p.uid, p.module, p.func, p.line, p.more);
                p.more = 0;
            }
        return true;
    }

    // How many users compete at second now.
    int competing(long now) const;
    // How many of them uid's lines compete with at second now: every other
    // user, but the sources not known yet (LOG_UNKNOWN_USER) compete with
    // no user's lines (they are summarised against the others all the same).
    int rivals(long uid, long now) const;
    // Moves whenever the users that compete may have changed (a new user, a
    // user's new second): an answer of rivals holds until it moves.
    unsigned changes() const { return changes_; }

    // True while some summary holds counted lines.
    bool counting() const
    {
        if (evicted_.more > 0)
            return true;
        for (const place_t &p : places_)
            if (p.more > 0)
                return true;
        return false;
    }

private:
    struct user_t {
        long uid = LOG_NO_USER;
        long last_second = 0;  // the second of its latest line
        int lines = 0;         // written in that second
    };
    struct place_t {
        long uid = LOG_NO_USER;
        const char *module = nullptr;
        const char *func = nullptr;
        unsigned line = 0;
        long second = 0;
        int more = 0;  // lines counted, not written
    };
    user_t &user(long uid, long now);
    place_t *place(long uid, const char *module, const char *func, unsigned line);
    static unsigned place_hint_of(long uid, const char *func, unsigned line);
    user_t users_[USERS];
    place_t places_[PLACES];
    // The gate asks for every trace line of every request: what a line asks
    // is kept, so that the next line of the same user, place or second
    // finds it without a scan of the tables. The user last asked for; the
    // place last used by each hash of (user, function, line); the count of
    // competing users of one second, until a user's second changes.
    int last_user_ = 0;
    unsigned char place_hint_[PLACES * 2] = {};
    mutable long competing_at_ = -1;
    mutable int competing_n_ = 0;
    mutable bool competing_unknown_ = false;  // the sources not known yet among them
    unsigned changes_ = 0;
    long swept_ = -1;  // the second summaries last looked at the places
    // A summary that had to make room for another, handed out with the
    // next summaries (a second one before then adds its count to it).
    place_t evicted_{};
};

// The kernel's side: the user whose request the calling thread serves now
// (LOG_NO_USER: none), set by the dispatchers.
void log_share_set_user(long uid);
long log_share_user();
// Installs the gate on the kernel's trace lines (once, at start-up).
void log_share_install();
// Writes the summaries of past seconds (every one with every = true).
void log_share_flush(bool every);
