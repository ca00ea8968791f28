/*
 * Drives the timer list with a hand-moved clock and checks which callbacks ran, in what order, and
 * how long the list says a loop may sleep. Most tests embed timers in an owner whose callbacks
 * append to a shared trace; the re-arming test counts runs in its own record instead. Time moves
 * only between calls, so each expected wait is plain arithmetic on the delays.
 */
#include "common/platform/timer.h"

#include "common/platform/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A record owning two timers, as a session would.
struct owner {
    ev_timer retry;
    ev_timer idle;
    std::string name;
    std::vector<std::string>* trace;
};

// The callback receives only the timer and steps back by the member's offset to find its owner, so
// the member named here must be the one the callback was installed on.
void on_retry(ev_timer* t)
{
    owner* o = EV_TIMER_OWNER(t, owner, retry);
    o->trace->push_back(o->name + ".retry");
}
void on_idle(ev_timer* t)
{
    owner* o = EV_TIMER_OWNER(t, owner, idle);
    o->trace->push_back(o->name + ".idle");
}

class Timers : public ::testing::Test {
protected:
    void SetUp() override { clock_manual(true); }
    void TearDown() override { clock_manual(false); }

    // Returning the record by value is fine only because both timers are still disarmed; an armed
    // one is linked by its address.
    owner make(const char* name)
    {
        owner o{};
        ev_timer_init(&o.retry, on_retry);
        ev_timer_init(&o.idle, on_idle);
        o.name = name;
        o.trace = &trace;
        return o;
    }

    ev_timers list;
    std::vector<std::string> trace;
};

TEST_F(Timers, RunInDeadlineOrderThenArmingOrder)
{
    owner a = make("a"), b = make("b");
    ev_timer_arm(&list, &a.retry, 300);
    ev_timer_arm(&list, &b.retry, 100);
    ev_timer_arm(&list, &a.idle, 200);
    // The insertion walk stops at an equal deadline, which places this timer behind a.idle.
    ev_timer_arm(&list, &b.idle, 200);  // same deadline as a.idle, armed later

    EXPECT_EQ(ev_timers_run_due(&list), 0);
    clock_advance_ms(99);
    EXPECT_EQ(ev_timers_run_due(&list), 0);
    clock_advance_ms(1);
    EXPECT_EQ(ev_timers_run_due(&list), 1);
    EXPECT_FALSE(ev_timer_armed(&b.retry));
    // The time is now 1100, past the deadlines 200, 200 and 300, so one call runs all three.
    clock_advance_ms(1000);
    EXPECT_EQ(ev_timers_run_due(&list), 3);
    EXPECT_EQ(trace, (std::vector<std::string>{"b.retry", "a.idle", "b.idle", "a.retry"}));
}

TEST_F(Timers, NextWaitIsTheNearestDeadlineCappedByTheCaller)
{
    owner a = make("a"), b = make("b");
    timeval tv{};
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, &tv), 5000u);  // nothing armed
    EXPECT_EQ(tv.tv_sec, 5);
    EXPECT_EQ(tv.tv_usec, 0);

    ev_timer_arm(&list, &a.retry, 2500);
    ev_timer_arm(&list, &b.retry, 1250);
    // 1250 ms splits into 1 s and 250000 microseconds.
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, &tv), 1250u);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 250000);
    EXPECT_EQ(ev_timers_next_wait(&list, 1000, nullptr), 1000u);  // capped
    clock_advance_ms(1000);
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, nullptr), 250u);
    EXPECT_EQ(ev_timer_remaining(&list, &a.retry), 1500);
    clock_advance_ms(400);  // overdue: no wait at all
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, &tv), 0u);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(ev_timer_remaining(&list, &b.retry), 0);
    ev_timer_cancel(&b.retry);
    EXPECT_EQ(ev_timer_remaining(&list, &b.retry), -1);
    // At 1400 ms, with b.retry gone, the nearest deadline is 2500, leaving 1100.
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, nullptr), 1100u);
}

TEST_F(Timers, ArmMovesCancelDisarms)
{
    owner a = make("a");
    ev_timer_cancel(&a.retry);  // not armed: nothing
    ev_timer_arm(&list, &a.retry, 100);
    // Arming cancels first, so the old deadline of 100 is gone and the run at 200 finds nothing.
    ev_timer_arm(&list, &a.retry, 500);  // moved, not doubled
    EXPECT_TRUE(ev_timer_armed(&a.retry));
    clock_advance_ms(200);
    EXPECT_EQ(ev_timers_run_due(&list), 0);
    clock_advance_ms(300);
    EXPECT_EQ(ev_timers_run_due(&list), 1);
    EXPECT_EQ(ev_timers_run_due(&list), 0);

    ev_timer_arm(&list, &a.retry, 100);
    ev_timer_cancel(&a.retry);
    EXPECT_FALSE(ev_timer_armed(&a.retry));
    clock_advance_ms(1000);
    EXPECT_EQ(ev_timers_run_due(&list), 0);
    EXPECT_TRUE(dlist_empty(&list.head));
    EXPECT_EQ(trace.size(), 1u);
}

// Callbacks that re-arm themselves, cancel a timer due in the same call, or
// arm another one at once.
struct chain {
    ev_timer self, other, late;
    ev_timers* list;
    int self_runs = 0, other_runs = 0, late_runs = 0;
};

TEST_F(Timers, CallbacksMayRearmAndCancelDuringTheRun)
{
    chain c;
    c.list = &list;
    ev_timer_init(&c.self, [](ev_timer* t) {
        chain* ch = EV_TIMER_OWNER(t, chain, self);
        ++ch->self_runs;
        // The run notes the last arming number, here 2, before any callback. This re-arm gets 3
        // and is passed over although it is already due.
        ev_timer_arm(ch->list, t, 0);             // at once: not again in this call
        // The run searches from the head again after each callback, so a timer cancelled here is
        // no longer found.
        ev_timer_cancel(&ch->other);              // due in this call too: never runs
        // Without this check, self would re-arm late on every run, giving it a fresh number each
        // time, and late would never get its turn.
        if (!ev_timer_armed(&ch->late))
            ev_timer_arm(ch->list, &ch->late, 0);  // armed during the call: next call
    });
    ev_timer_init(&c.other, [](ev_timer* t) { ++EV_TIMER_OWNER(t, chain, other)->other_runs; });
    ev_timer_init(&c.late, [](ev_timer* t) { ++EV_TIMER_OWNER(t, chain, late)->late_runs; });
    ev_timer_arm(&list, &c.self, 10);
    ev_timer_arm(&list, &c.other, 10);
    clock_advance_ms(10);

    EXPECT_EQ(ev_timers_run_due(&list), 1);
    EXPECT_EQ(c.self_runs, 1);
    EXPECT_EQ(c.other_runs, 0);
    EXPECT_EQ(c.late_runs, 0);
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, nullptr), 0u);

    EXPECT_EQ(ev_timers_run_due(&list), 2);  // self (re-armed again) and late
    EXPECT_EQ(c.self_runs, 2);
    EXPECT_EQ(c.late_runs, 1);
    // Self re-arms on every run and is still linked, so it must leave the list before the chain
    // goes out of scope.
    ev_timer_cancel(&c.self);
    ev_timer_cancel(&c.late);
}

TEST_F(Timers, DeadlinesAcrossTheWrapOfTheMillisecondClock)
{
    owner a = make("a"), b = make("b");
    // Bring the 32-bit millisecond count just below its wrap.
    uint32_t now = clock_now_ms();
    ev_timers_now(&list);
    // Leaves the count at 0xffffffff - 50. In 32 bits the 100 ms deadline would wrap to 49 and
    // look earlier than the 20 ms one; the widened deadlines keep their order.
    clock_advance_ms(0xffffffffu - now - 50);
    ev_timer_arm(&list, &a.retry, 100);  // due after the wrap
    ev_timer_arm(&list, &b.retry, 20);   // due before it
    EXPECT_EQ(ev_timers_next_wait(&list, 5000, nullptr), 20u);
    // The count goes to 9, yet the 32-bit difference from the last look is still 60, so a.retry
    // has 100 - 60 = 40 ms left.
    clock_advance_ms(60);                // the count wraps here
    EXPECT_LT(clock_now_ms(), 100u);
    EXPECT_EQ(ev_timers_run_due(&list), 1);
    EXPECT_EQ(ev_timer_remaining(&list, &a.retry), 40);
    clock_advance_ms(40);
    EXPECT_EQ(ev_timers_run_due(&list), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"b.retry", "a.retry"}));
}

}  // namespace
