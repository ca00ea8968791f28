// Timers of the gateway's loop: embedded in their owners, kept in one list
// in the order they were first armed.  Deadlines are 64-bit milliseconds of
// the monotonic clock (whole milliseconds, microseconds rounded up), so
// neither a clock step nor a wrap moves them.
#pragma once
#include "common/platform/dlist.h"

#include <cstdint>
#include <sys/time.h>

struct enc_timer {
    void* arg;
    void (*callback)(void* arg);
    int64_t deadline_ms;
    dlist_node node;  // both NULL while not in the list
};

extern dlist_node enc_timer_list;

// Now on the monotonic clock, in milliseconds (microseconds rounded up).
int64_t enc_now_ms();
// now + s seconds + us microseconds, in milliseconds.
int64_t enc_deadline_set(int s, int us);

void enc_timer_arm(enc_timer* t, int s, int us, void (*callback)(void*), void* arg);
void enc_timer_cancel(enc_timer* t);
// Shortens the select timeout so the loop wakes at the deadline; a deadline
// already due gives 10 microseconds.
void enc_timeout_min(struct timeval* timeout, int64_t deadline_ms);
// Unlinks and runs every due timer (deadline <= now).
void enc_timers_run();
