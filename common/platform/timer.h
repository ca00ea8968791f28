// Timers embedded in the records that own them, on the monotonic clock.
//
// A timer is a small record (ev_timer) inside its owner: a link, a session,
// a port.  Arming puts it on a timer list (ev_timers, one per loop) sorted
// by deadline; the loop asks the list how long it may sleep and runs what
// is due.  Nothing allocates; nothing keeps a table of per-feature
// deadlines.  The program keeps its own pass order: where in the pass
// ev_timers_run_due is called is its choice.
//
//   struct session { ev_timer retry; int fd; ... };
//   void on_retry(ev_timer* t) { session* s = EV_TIMER_OWNER(t, session, retry); ... }
//   ev_timer_init(&s->retry, on_retry);
//   ev_timer_arm(&loop_timers, &s->retry, 3000);     // in 3 s
//   ...
//   timeval tmo;
//   ev_timers_next_wait(&loop_timers, 5000, &tmo);    // nearest deadline, at most 5 s
//   select(..., &tmo);
//   ev_timers_run_due(&loop_timers);
//
// Time: clock_now_ms() (clock.h), a 32-bit millisecond count that wraps;
// the list widens it to 64 bits by adding the wrapping difference since its
// last look, so deadlines never wrap.  Every call that takes the time
// (arm, next_wait, run_due, remaining) looks at the clock; a loop that
// calls one of them at least every few weeks keeps the count exact.  Tests
// drive the clock by hand (clock_manual / clock_advance_ms).
//
// Callbacks run from ev_timers_run_due with the timer already disarmed.  A
// callback may arm or cancel any timer, itself included, and may free the
// owner of any timer it has cancelled (or of its own, which is disarmed).
// A timer armed while run_due runs is never run by that same call, even
// with a delay of 0: a callback that re-arms itself at once cannot hold the
// loop.  Timers with the same deadline run in the order they were armed.
//
// An armed timer is linked into its list: cancel it before its owner is
// freed, copied over or reset.  A list is for one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "common/platform/dlist.h"

struct ev_timer;
using ev_timer_fn = void (*)(ev_timer* t);

struct ev_timer {
    dlist_node node{nullptr, nullptr};  // on the list while armed
    uint64_t due = 0;                   // deadline, widened milliseconds
    uint64_t seq = 0;                   // arming order
    ev_timer_fn fn = nullptr;
    bool armed = false;
};

struct ev_timers {
    dlist_node head{&head, &head};
    uint64_t now = 0;       // widened milliseconds at the last look
    uint32_t last_ms = 0;   // clock_now_ms() at the last look
    bool started = false;
    uint64_t seq = 0;       // last arming number given out

    ev_timers() = default;
    ev_timers(const ev_timers&) = delete;
    ev_timers& operator=(const ev_timers&) = delete;
};

// The record that embeds timer `t` as `member` (standard layout).
#define EV_TIMER_OWNER(t, type, member) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(t) - offsetof(type, member)))

// A disarmed timer that calls fn when it runs.
void ev_timer_init(ev_timer* t, ev_timer_fn fn);

// Runs t once ms milliseconds from now; an armed timer is moved.
void ev_timer_arm(ev_timers* list, ev_timer* t, uint32_t ms);

// Disarms t (nothing when it is not armed).
void ev_timer_cancel(ev_timer* t);

inline bool ev_timer_armed(const ev_timer* t) { return t->armed; }

// Milliseconds until t is due (0 when overdue); -1 when not armed.
int64_t ev_timer_remaining(ev_timers* list, const ev_timer* t);

// How long select may sleep: until the nearest armed timer, at most max_ms.
// Written to *tmo (when not nullptr) and returned in milliseconds.
uint32_t ev_timers_next_wait(ev_timers* list, uint32_t max_ms, struct timeval* tmo);

// Runs every timer due now (see above for what a callback may do).
// Returns how many ran.
int ev_timers_run_due(ev_timers* list);

// The list's widened "now" in milliseconds, after a look at the clock.
uint64_t ev_timers_now(ev_timers* list);
