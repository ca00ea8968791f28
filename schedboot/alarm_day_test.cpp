#include "alarm_day.h"

#include <gtest/gtest.h>

namespace {

// The clock's record: month 0-11, year since 1900.
rtc_tm at(int mday, int hour, int minute, int mon = 8 /* September: 30 days */, int year = 124, int wday = 0)
{
    return rtc_tm{0, minute, hour, mday, mon, year, wday, 0, 0};
}

TEST(DaysInMonth, LeapYears)
{
    const struct {
        int month, year, days;
    } cases[] = {{1, 2000, 29}, {1, 2024, 29}, {1, 2100, 28}, {1, 2023, 28}, {0, 2023, 31},
                 {3, 2023, 30}, {11, 2023, 31}, {8, 2024, 30}};
    for (const auto& c : cases) EXPECT_EQ(days_in_month(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(AlarmDay, NextDayOfTheRange)
{
    const struct {
        rtc_tm now;
        int first, last, hour, minute, day;
    } cases[] = {
        {at(15, 12, 0), 10, 20, 8, 0, 16},  // today's 08:00 has passed
        {at(15, 7, 0), 10, 20, 8, 0, 15},   // today's 08:00 is still to come
        {at(25, 12, 0), 10, 20, 8, 0, 10},  // past the range: next month
        {at(2, 12, 0), 28, 3, 8, 0, 3},     // wrapping range, in its tail
        {at(3, 12, 0), 28, 3, 8, 0, 28},    // tail used up: the range's first day
        {at(29, 12, 0), 28, 3, 8, 0, 30},   // in its head
        {at(30, 12, 0), 28, 3, 8, 0, 1},    // head used up in a 30-day month
        {at(6, 12, 0), 31, 5, 8, 0, 1},     // first day beyond a 30-day month
        {at(30, 12, 0), 31, 5, 8, 0, 1},
        {at(10, 12, 0), 28, 3, 8, 0, 28},   // between the tail and the head
        {at(29, 12, 0, 1, 100), 5, 40, 23, 0, 29},  // cut at February's end (2000: 29 days)
        {at(29, 23, 30, 1, 100), 5, 40, 23, 0, 5},
        {at(28, 23, 30, 1, 200), 5, 40, 23, 0, 5},  // 2100: 28 days
        {at(15, 12, 0), 31, 40, 8, 0, 30},  // both lowered to a 30-day month's end
        {at(12, 0, 0), -2000000000, 14, 8, 0, 12},  // a day before the 1st is never next
        {at(12, 0, 0), 0, 17, 8, 0, 17},    // no first day: the last
        {at(12, 0, 0), 9, 9, 8, 0, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cal_alram_day(c.now, c.first, c.last, c.hour, c.minute), c.day)
            << "day " << c.now.tm_mday << " " << c.now.tm_hour << ":" << c.now.tm_min << " range " << c.first << ".."
            << c.last;
}

TEST(AlarmWeekday, NextWeekdayOfTheRange)
{
    // Stored weekdays 1-7 are the clock's 0-6 (1 = the clock's weekday 0).
    const struct {
        int wday, hour, first, last, result;
    } cases[] = {
        {2, 12, 2, 6, 4},  // clock weekday 2 at 12:00, range 1..5: tomorrow
        {2, 7, 2, 6, 3},   // today still to come
        {6, 12, 2, 6, 2},  // past the range: its first weekday
        {0, 12, 6, 2, 2},  // wrapping 5..1, at weekday 0 midday: weekday 1
        {1, 12, 6, 2, 6},  // tail used up: first
        {3, 12, 6, 2, 6},  // between tail and head
        {5, 12, 6, 2, 7},  // in its head
        {6, 12, 6, 2, 1},  // head used up: weekday 0
        {3, 12, 0, 4, 4},  // no first weekday: the last as stored
        {3, 12, 5, 5, 5},
    };
    for (const auto& c : cases) {
        rtc_tm now = at(1, c.hour, 0, 0, 124, c.wday);
        EXPECT_EQ(cal_alarm_week(now, c.wday, c.first, c.last, 8, 0), c.result)
            << "weekday " << c.wday << " range " << c.first << ".." << c.last;
    }
}

}  // namespace
