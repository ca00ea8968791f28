/*
 * Reads the clock, works out the next boot alarm from the settings and writes it to the clock.
 * schedboot_program closes the device after reading the time and opens it again once
 * schedule_alarm has filled a record, so an off or incomplete schedule leaves the clock's alarm as
 * it was. It returns 0 for an alarm set, 1 for nothing to set and a negative number for a clock
 * failure.
 */
#include "schedule.h"

#include "alarm_day.h"
#include "messages.h"

#include "common/platform/nvram.h"
#include "common/platform/settings.h"

#include <cstdint>

namespace {

constexpr int kOpenTries = 6;
constexpr int kReadTries = 6;

// An empty setting counts as missing.
bool set(const char* key) { return nvram_safe_get(key)[0] != '\0'; }

// A setting as the 8-bit value the alarm record holds it in: its low 8 bits
// (300 gives 44), as the register tool keeps its numbers.
uint8_t byte_setting(const char* key) { return static_cast<uint8_t>(nvram_int(key)); }

}  // namespace

// The record is written as the last step, so a return of 1 leaves *alarm untouched.
int schedule_alarm(const rtc_tm& tm, rtc_alarm* alarm)
{
    if (!nvram_match("schedule_bs_enable", "1")) return 1;
    const char* mode_text = nvram_get("schedule_mode");
    if (!mode_text || !mode_text[0]) {
        QX_MSG("schedboot get mode failure\n\r\n");
        return 1;
    }
    const int mode = setting_int(mode_text);
    QX_MSG("schedboot get mode %d\n\r\n", mode);
    if (mode < 1 || mode > 4) return 1;
    if (!set("boot_hours") || !set("boot_minutes")) return 1;
    if ((mode == 1 || mode == 3) && !set("boot_day")) return 1;
    if (mode == 3 && !set("boot_day_e")) return 1;
    if ((mode == 2 || mode == 4) && !set("boot_week")) return 1;
    if (mode == 4 && !set("boot_week_e")) return 1;

    // Cut to 8 bits before the search, so that the day is chosen for the hour the alarm will hold:
    // 264 is searched as 8.
    const int hour = byte_setting("boot_hours"), minute = byte_setting("boot_minutes");
    // The ranges are computed on the numbers as set; the answer is stored
    // as 8 bits like every other field.
    int day = 0, wday = 0;
    // Modes 1 and 3 fill the day of the month, 2 and 4 the weekday; the other one stays 0.
    switch (mode) {
    case 1: day = byte_setting("boot_day"); break;
    case 2: wday = byte_setting("boot_week"); break;
    case 3: {
        const int first = nvram_int("boot_day"), last = nvram_int("boot_day_e");
        QX_MSG("schedboot cal_alarm_day:start:%d,end:%d,hour:%d,min:%d\n\r\n", first, last, hour, minute);
        day = cal_alram_day(tm, first, last, hour, minute);
        QX_MSG("schedboot mode 3,cal_alarm_day:%d\n\r\n", day);
        break;
    }
    case 4:
        wday = cal_alarm_week(tm, tm.tm_wday, nvram_int("boot_week"), nvram_int("boot_week_e"), hour, minute);
        QX_MSG("schedboot mode 4 ,cal_alarm_week:%d\n\r\n", wday);
        break;
    }
    *alarm = rtc_alarm{1, static_cast<uint8_t>(wday), static_cast<uint8_t>(day), static_cast<uint8_t>(hour),
                       static_cast<uint8_t>(minute)};
    return 0;
}

int schedboot_program()
{
    int fd = -1;
    for (int i = 0; i < kOpenTries && fd < 0; ++i) fd = rtc_open();
    if (fd < 0) {
        QX_MSG("schedboot:open %s failure\r\n", RTC_DEVICE);
        return -1;
    }
    rtc_tm tm{};
    // Starts negative so that the read loop is entered; the first result that is not negative ends
    // it.
    int rc = -1;
    for (int i = 0; i < kReadTries && rc < 0; ++i) rc = rtc_request(fd, RTC_REQ_READ_TIME, &tm);
    if (rc < 0) {
        rtc_close(fd);
        QX_MSG("schedboot get tm failure,error:%d\n\r\n", rc);
        return rc;
    }
    rtc_close(fd);
    QX_MSG("%s read time \n\tsec:%d,min:%d,hour:%d\n\tday:%d,mon:%d,year:%d,wek:%d\n\r\n", "main", tm.tm_sec, tm.tm_min,
           tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year + 1900, tm.tm_wday);

    rtc_alarm alarm{};
    if (schedule_alarm(tm, &alarm) != 0) return 1;

    fd = rtc_open();
    if (fd < 0) {
        QX_MSG("schedboot:open %s failure\n\r\n", RTC_DEVICE);
        return -1;
    }
    rc = rtc_request(fd, RTC_REQ_SET_ALARM, &alarm);
    if (rc < 0) {
        rtc_close(fd);
        QX_MSG("schedboot set alarm failure,err:%d\n\r\n", rc);
        return rc;
    }
    QX_MSG("schedboot start clear rtc timeout int\n\r\n");
    rc = rtc_request(fd, RTC_REQ_CLEAR_TIMEOUT_INT, nullptr);
    // The alarm is already set here, so a failed clear is reported and the run still returns 0.
    if (rc < 0) QX_MSG("schedboot clear timeout int failure,err:%d\n\r\n", rc);
    rtc_close(fd);
    return 0;
}
