// The one clock every interval is measured with: CLOCK_MONOTONIC, so that a
// wall-clock step (NTP, the GNSS time service, a configuration tool setting
// the date) never stretches or shortens a timer.
//
// Time values are (seconds, microseconds) as struct timeval; the millisecond
// rule converts one to seconds * 1000 + (microseconds + 999) / 1000 in
// wrapping 32-bit arithmetic.  Differences are compared as int32_t where a
// caller compares signed, as uint32_t where it compares unsigned.
#pragma once
#include <cstdint>
#include <sys/time.h>

// Monotonic "now".  Never returns the zero time value (zero means "none"
// for many stamps), even on a freshly booted machine or a hand-driven clock.
void clock_now(struct timeval* tv);
uint32_t clock_now_ms();

inline uint32_t tv_ms(const struct timeval& tv)
{
    return static_cast<uint32_t>(tv.tv_sec) * 1000u + static_cast<uint32_t>((tv.tv_usec + 999) / 1000);
}
inline bool tv_is_zero(const struct timeval& tv) { return tv.tv_sec == 0 && tv.tv_usec == 0; }
// Milliseconds from `then` to `now`, signed (wrapping rule).
inline int32_t tv_diff_ms(const struct timeval& now, const struct timeval& then)
{
    return static_cast<int32_t>(tv_ms(now) - tv_ms(then));
}

// Seconds since boot (uptime), from the same monotonic clock.
unsigned long redial_get_time();

// Test hook: drive the clock by hand.  clock_manual(true) freezes it at a
// fixed non-zero start; clock_advance_ms moves it on.  Affects this process.
void clock_manual(bool on);
void clock_advance_ms(uint32_t ms);
