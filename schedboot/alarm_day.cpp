/*
 * Turns day, hour and minute into one count of minutes (day * 1440 + hour * 60 + minute), so that
 * a candidate day and the clock's time compare as single numbers. The month and week searches
 * share one plan: walk the range from its start, or from today when it wraps, and take the first
 * day whose alarm time is still to come. With none left, they answer the day where the range goes
 * on next.
 */
#include "alarm_day.h"

#include <algorithm>

namespace {
constexpr int kDay = 1440;  // minutes
}

int days_in_month(int month, int year)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11) return 31;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : days[month];
}

int cal_alram_day(const rtc_tm& tm, int first, int last, int hour, int minute)
{
    if (first == 0) return last;
    if (first == last) return first;
    const int today = tm.tm_mday;
    const int mdays = days_in_month(tm.tm_mon, tm.tm_year + 1900);
    const long now = static_cast<long>(today) * kDay + tm.tm_hour * 60L + tm.tm_min;
    // Strictly later: at 08:00 an 08:00 alarm for today no longer counts.
    auto later = [&](int j) { return static_cast<long>(j) * kDay + hour * 60L + minute > now; };

    if (first < last) {
        last = std::min(last, mdays);
        first = std::min(first, mdays);
        // Days before the 1st are never later than now: a negative first
        // day costs no walk up from it.
        for (int j = std::max(first, 1); j <= last; ++j)
            if (later(j)) return j;
        return first;  // its date in the next month
    }
    // A range 31..5 has no head in a 30-day month, so it goes on at the 1st.
    const int next_first = first <= mdays ? first : 1;
    if (today >= 1 && today <= last) {
        for (int j = today; j <= last; ++j)
            if (later(j)) return j;
        return next_first;
    }
    // Between tail and head: the 10th in 28..3 gives 28.
    if (today < first) return next_first;
    for (int j = today; j <= mdays; ++j)
        if (later(j)) return j;
    return 1;
}

int cal_alarm_week(const rtc_tm& tm, int wday, int first, int last, int hour, int minute)
{
    if (first == 0) return last;
    // Stored weekdays 1-7 are the clock's 0-6.
    const int f = std::clamp(first - 1, 0, 6);
    const int l = std::clamp(last - 1, 0, 6);
    if (f == l) return f + 1;
    const long now = static_cast<long>(wday) * kDay + tm.tm_hour * 60L + tm.tm_min;
    auto later = [&](int j) { return static_cast<long>(j) * kDay + hour * 60L + minute > now; };

    if (f < l) {
        for (int j = f; j <= l; ++j)
            if (later(j)) return j + 1;
        return f + 1;
    }
    if (wday >= 0 && wday <= l) {
        for (int j = wday; j <= l; ++j)
            if (later(j)) return j + 1;
        return f + 1;
    }
    if (wday < f) return f + 1;
    for (int j = wday; j <= 6; ++j)
        if (later(j)) return j + 1;
    return 0 + 1;
}
