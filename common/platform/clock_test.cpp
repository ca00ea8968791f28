/*
 * Checks the clock in both modes: the system's time, and the hand-driven one, where exact
 * differences can be expected. Tests that use the hand-driven mode must switch it off again, as it
 * holds for the whole process.
 */
#include "common/platform/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(Clock, MonotonicAndNeverZero)
{
    clock_manual(false);
    struct timeval a, b;
    clock_now(&a);
    EXPECT_FALSE(tv_is_zero(a));
    EXPECT_GE(a.tv_sec, 1);
    for (int i = 0; i < 1000; ++i) {
        clock_now(&b);
        EXPECT_GE(tv_diff_ms(b, a), 0);
        a = b;
    }
    EXPECT_LT(b.tv_usec, 1000000);
}

TEST(Clock, HandDrivenClock)
{
    clock_manual(true);
    struct timeval start, t;
    clock_now(&start);
    EXPECT_FALSE(tv_is_zero(start));
    unsigned long up = redial_get_time();
    clock_now(&t);
    EXPECT_EQ(tv_diff_ms(t, start), 0);  // frozen

    clock_advance_ms(1500);
    clock_now(&t);
    EXPECT_EQ(tv_diff_ms(t, start), 1500);
    EXPECT_EQ(clock_now_ms() - tv_ms(start), 1500u);
    // 1.5 s count as one, because the uptime is cut to whole seconds.
    EXPECT_EQ(redial_get_time(), up + 1);

    // Past the 32-bit millisecond wrap, differences still come out right.
    clock_advance_ms(0xFFFFFFFFu);
    // The two steps add up to 2^32 + 2999 ms. In 32 bits 2999 remain, which with the earlier 1500
    // gives 4499.
    clock_advance_ms(3000);
    clock_now(&t);
    EXPECT_EQ(tv_diff_ms(t, start), 1500 + 3000 - 1);

    clock_manual(true);  // starts again from the same point
    clock_now(&t);
    EXPECT_EQ(tv_diff_ms(t, start), 0);
    clock_manual(false);
}

TEST(Clock, UptimeFromTheSystem)
{
    clock_manual(false);
    unsigned long a = redial_get_time();
    EXPECT_GT(a, 0u);
    EXPECT_LE(redial_get_time() - a, 1u);
}

}  // namespace
