#include "common/platform/timer.h"

#include "common/platform/clock.h"

uint64_t ev_timers_now(ev_timers* list)
{
    uint32_t ms = clock_now_ms();
    if (!list->started) {
        list->started = true;
        list->now = ms;
    } else {
        list->now += static_cast<uint32_t>(ms - list->last_ms);
    }
    list->last_ms = ms;
    return list->now;
}

void ev_timer_init(ev_timer* t, ev_timer_fn fn)
{
    t->node = dlist_node{nullptr, nullptr};
    t->due = 0;
    t->seq = 0;
    t->fn = fn;
    t->armed = false;
}

void ev_timer_cancel(ev_timer* t)
{
    if (!t->armed) return;
    dlist_del(&t->node);
    t->armed = false;
}

void ev_timer_arm(ev_timers* list, ev_timer* t, uint32_t ms)
{
    ev_timer_cancel(t);
    t->due = ev_timers_now(list) + ms;
    t->seq = ++list->seq;
    t->armed = true;
    // Sorted by deadline, after the timers of the same deadline; new
    // deadlines are mostly the latest, so the walk starts at the tail.
    dlist_node* pos = list->head.prev;
    while (pos != &list->head && DLIST_ITEM(pos, ev_timer, node)->due > t->due) pos = pos->prev;
    dlist_insert(&t->node, pos, pos->next);
}

int64_t ev_timer_remaining(ev_timers* list, const ev_timer* t)
{
    if (!t->armed) return -1;
    uint64_t now = ev_timers_now(list);
    return t->due > now ? static_cast<int64_t>(t->due - now) : 0;
}

uint32_t ev_timers_next_wait(ev_timers* list, uint32_t max_ms, struct timeval* tmo)
{
    uint32_t ms = max_ms;
    if (!dlist_empty(&list->head)) {
        uint64_t now = ev_timers_now(list);
        uint64_t due = DLIST_ITEM(list->head.next, ev_timer, node)->due;
        uint64_t left = due > now ? due - now : 0;
        if (left < ms) ms = static_cast<uint32_t>(left);
    }
    if (tmo) {
        tmo->tv_sec = static_cast<time_t>(ms / 1000);
        tmo->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    return ms;
}

int ev_timers_run_due(ev_timers* list)
{
    const uint64_t now = ev_timers_now(list);
    const uint64_t last_seq = list->seq;  // armed before this call
    int ran = 0;
    for (;;) {
        // From the head each time: a callback may have changed the list in
        // any way.  Timers armed during this call are passed over.
        ev_timer* next = nullptr;
        for (dlist_node* pos = list->head.next; pos != &list->head; pos = pos->next) {
            ev_timer* t = DLIST_ITEM(pos, ev_timer, node);
            if (t->due > now) break;
            if (t->seq <= last_seq) {
                next = t;
                break;
            }
        }
        if (!next) return ran;
        ev_timer_cancel(next);
        ++ran;
        if (next->fn) next->fn(next);
    }
}
