// Timers of the gateway's loop (the session's inactivity timer is their one
// user): kit timers on the loop's list, with the callback and argument the
// sessions arm them with.  Other deadlines of the loop (connect attempts,
// the serial frame gap) are 64-bit milliseconds of the monotonic clock.
#pragma once
#include "common/platform/timer.h"

#include <cstdint>
#include <sys/time.h>

struct enc_timer {
    ev_timer ev;  // first: the kit hands it back to the callback
    void* arg;
    void (*callback)(void* arg);
};

extern ev_timers enc_timers;

// Now on the monotonic clock, in milliseconds (microseconds rounded up).
int64_t enc_now_ms();
// now + s seconds + us microseconds, in milliseconds.
int64_t enc_deadline_set(int s, int us);

void enc_timer_arm(enc_timer* t, int s, int us, void (*callback)(void*), void* arg);
void enc_timer_cancel(enc_timer* t);
// Shortens the select timeout so the loop wakes at the deadline; a deadline
// already due gives 10 microseconds.
void enc_timeout_min(struct timeval* timeout, int64_t deadline_ms);
// Shortens the timeout to the nearest armed timer, then (after select)
// runs the due ones.
void enc_timers_timeout(struct timeval* timeout);
void enc_timers_run();
