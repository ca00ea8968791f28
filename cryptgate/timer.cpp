/*
 * Offers two ways to wait, both in milliseconds from clock_now: plain deadlines, and callbacks
 * held in the shared enc_timers. Either can lower a caller's timeout, and enc_timers_run then runs
 * what is due.
 */
#include "cryptgate/timer.h"

#include "common/platform/clock.h"

ev_timers enc_timers;

namespace {

int64_t tv_ms64(const struct timeval& tv)
{
    // Rounds up, so 1001 µs counts as 2 ms and a wait is not cut short.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + (static_cast<int64_t>(tv.tv_usec) + 999) / 1000;
}

void fire(ev_timer* t)
{
    enc_timer* e = EV_TIMER_OWNER(t, enc_timer, ev);
    e->callback(e->arg);
}

}  // namespace

int64_t enc_now_ms()
{
    struct timeval tv;
    clock_now(&tv);
    return tv_ms64(tv);
}

int64_t enc_deadline_set(int s, int us)
{
    return enc_now_ms() + static_cast<int64_t>(s) * 1000 + (static_cast<int64_t>(us) + 999) / 1000;
}

void enc_timer_arm(enc_timer* t, int s, int us, void (*callback)(void*), void* arg)
{
    // A timer still pending skips initialisation and is rearmed with the new callback and
    // argument.
    if (!ev_timer_armed(&t->ev)) ev_timer_init(&t->ev, fire);
    t->callback = callback;
    t->arg = arg;
    const int64_t ms = static_cast<int64_t>(s) * 1000 + (static_cast<int64_t>(us) + 999) / 1000;
    ev_timer_arm(&enc_timers, &t->ev, ms < 0 ? 0u : static_cast<uint32_t>(ms));
}

void enc_timer_cancel(enc_timer* t) { ev_timer_cancel(&t->ev); }

void enc_timeout_min(struct timeval* timeout, int64_t deadline_ms)
{
    const int64_t left = deadline_ms - enc_now_ms();
    struct timeval cand;
    if (left > 0) {
        cand.tv_sec = static_cast<time_t>(left / 1000);
        cand.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    } else {
        // A passed deadline asks for a minimal wait of 10 µs instead of zero.
        cand.tv_sec = 0;
        cand.tv_usec = 10;
    }
    if (tv_ms64(cand) - tv_ms64(*timeout) > 0) return;
    *timeout = cand;
}

void enc_timers_timeout(struct timeval* timeout)
{
    const int64_t max = tv_ms64(*timeout);
    struct timeval t;
    // The limit is clamped to fit the 32-bit argument.
    const uint32_t wait = ev_timers_next_wait(&enc_timers, max > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(max), &t);
    if (static_cast<int64_t>(wait) < max) *timeout = t;
}

void enc_timers_run() { ev_timers_run_due(&enc_timers); }
