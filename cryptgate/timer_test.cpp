/*
 * Checks the loop's timers against a clock that moves only when a test advances it, so exact
 * milliseconds can be tested without waiting. The fixture arms up to two timers whose callback
 * appends the number behind its argument to a shared list, and the tests compare that list after
 * running the due timers. Two tests look at the select timeout instead, which the timer code may
 * shorten but not lengthen.
 */
#include "cryptgate/timer.h"

#include "common/platform/clock.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<int> fired;
void note(void* arg) { fired.push_back(*static_cast<int*>(arg)); }

class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_manual(true);
        fired.clear();
    }
    void TearDown() override
    {
        // The timers are members of the fixture, while the list they hang on is global: one left
        // armed would leave that list pointing into a destroyed object when the next test runs.
        for (auto* t : {&a, &b}) enc_timer_cancel(t);
        clock_manual(false);
    }
    enc_timer a{}, b{};
    int ida = 1, idb = 2;
};

TEST_F(Timers, DueAtTheMillisecondOfItsDeadlineNotBefore)
{
    enc_timer_arm(&a, 1, 500000, note, &ida);
    // The deadline is 1 s + 500000 us = 1500 ms, so 1499 is the last millisecond at which nothing
    // may fire.
    clock_advance_ms(1499);
    enc_timers_run();
    EXPECT_TRUE(fired.empty());
    clock_advance_ms(1);
    enc_timers_run();
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_FALSE(ev_timer_armed(&a.ev));
}

TEST_F(Timers, ArmingAgainMovesTheDeadline)
{
    enc_timer_arm(&a, 10, 0, note, &ida);
    enc_timer_arm(&b, 20, 0, note, &idb);
    enc_timer_arm(&a, 30, 0, note, &ida);  // re-armed: fires once, at 30 s
    clock_advance_ms(25000);
    enc_timers_run();
    EXPECT_EQ(fired, std::vector<int>{2});
    clock_advance_ms(5000);
    enc_timers_run();
    // The second run at the same instant shows that a fired timer has left the list.
    enc_timers_run();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
}

TEST_F(Timers, SelectTimeoutShortensToTheNearestDeadline)
{
    const struct {
        int64_t in_ms;  // deadline relative to now
        struct timeval start;
        struct timeval want;
    } cases[] = {
        {2500, {5, 0}, {2, 500000}},  // shortened
        {7000, {5, 0}, {5, 0}},       // later than the timeout: unchanged
        {0, {5, 0}, {0, 10}},         // due now: 10 microseconds
        {-300, {5, 0}, {0, 10}},      // already past
        {5000, {5, 0}, {5, 0}},       // equal in milliseconds: replaced by the same value
    };
    for (const auto& c : cases) {
        struct timeval tv = c.start;
        // The manual clock stands still between this reading and the one inside the call, so 2500
        // ms gives exactly 2 s and 500000 us.
        enc_timeout_min(&tv, enc_now_ms() + c.in_ms);
        EXPECT_EQ(tv.tv_sec, c.want.tv_sec) << c.in_ms;
        EXPECT_EQ(tv.tv_usec, c.want.tv_usec) << c.in_ms;
    }
}

TEST_F(Timers, LoopTimeoutIsTheNearestTimer)
{
    struct timeval tv = {5, 0};
    enc_timers_timeout(&tv);
    EXPECT_EQ(tv.tv_sec, 5);  // no timer: the loop's own 5 s
    enc_timer_arm(&a, 1, 200000, note, &ida);
    enc_timers_timeout(&tv);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 200000);
}

TEST_F(Timers, CancelledTimerNeverFires)
{
    enc_timer_arm(&a, 1, 0, note, &ida);
    enc_timer_cancel(&a);
    enc_timer_cancel(&a);  // a second cancel is harmless
    clock_advance_ms(2000);
    enc_timers_run();
    EXPECT_TRUE(fired.empty());
}

}  // namespace
