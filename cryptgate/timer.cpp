#include "cryptgate/timer.h"

#include "common/platform/clock.h"

dlist_node enc_timer_list = {&enc_timer_list, &enc_timer_list};

namespace {
int64_t tv_ms64(const struct timeval& tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000 + (static_cast<int64_t>(tv.tv_usec) + 999) / 1000;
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
    t->deadline_ms = enc_deadline_set(s, us);
    t->callback = callback;
    t->arg = arg;
    for (dlist_node* n = enc_timer_list.next; n != &enc_timer_list; n = n->next)
        if (n == &t->node) return;  // already armed: only the deadline moves
    dlist_add_tail(&t->node, &enc_timer_list);
}

void enc_timer_cancel(enc_timer* t)
{
    if (t->node.next != nullptr) dlist_del(&t->node);
}

void enc_timeout_min(struct timeval* timeout, int64_t deadline_ms)
{
    const int64_t left = deadline_ms - enc_now_ms();
    struct timeval cand;
    if (left > 0) {
        cand.tv_sec = static_cast<time_t>(left / 1000);
        cand.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    } else {
        cand.tv_sec = 0;
        cand.tv_usec = 10;
    }
    if (tv_ms64(cand) - tv_ms64(*timeout) > 0) return;
    *timeout = cand;
}

void enc_timers_run()
{
    const int64_t now = enc_now_ms();
    dlist_for_each_safe(n, next, &enc_timer_list)
    {
        enc_timer* t = DLIST_ITEM(n, enc_timer, node);
        if (now - t->deadline_ms >= 0) {
            dlist_del(&t->node);
            t->callback(t->arg);
        }
    }
}
