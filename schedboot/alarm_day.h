// Which day the boot alarm is set for: a day of the month or a weekday,
// picked from a range so that the router starts at the next matching
// time after now.
#pragma once

#include "common/platform/rtc.h"

// Days of month index 0-11 in the year (leap years: divisible by 4 and not
// by 100, or by 400).
int days_in_month(int month, int year);

// Day of the month for a range first..last (days 1-31; first above last wraps
// over the month's end).  The clock's record follows the kernel's rtc_time:
// month 0-11, year since 1900.
int cal_alram_day(const rtc_tm& tm, int first, int last, int hour, int minute);

// Weekday for a range first..last of stored weekdays (1-7, 1 = the clock's
// weekday 0; first above last wraps over the week's end); the answer is a
// stored weekday as the alarm takes it (0 there means any weekday).
int cal_alarm_week(const rtc_tm& tm, int wday, int first, int last, int hour, int minute);
