// The board's real-time clock: /dev/rtc0 with the driver's private requests.
//
//   request  argument    effect
//   0        rtc_tm      read the current time
//   2        rtc_alarm   set the alarm
//   4        none        clear the clock's timeout interrupt
//   5        rtc_reg     read one register: its value comes back in the
//                        record's first byte
//   6        rtc_reg     write one register
//
// Under a private root the clock is a stand-in: $ROUTER_ROOT/dev/rtc0 must
// exist (a plain file) for the open to succeed, and every request is
// recorded in the command record:
//   "rtc read-time", "rtc set-alarm <enable> <weekday> <day> <hour> <minute>",
//   "rtc clear-timeout-int", "rtc read-reg <reg>", "rtc write-reg <reg> <value>".
// The time read is the nine numbers of $ROUTER_ROOT/dev/rtc0.time, a register
// read gives the number in $ROUTER_ROOT/dev/rtc0.reg<reg> (0 without one),
// and a file $ROUTER_ROOT/dev/rtc0.fail<request> makes that request fail
// (-1, EIO).  A missing or short rtc0.time fails the read.
#pragma once
#include <cstdint>

// Time record of the driver, laid out as the kernel's struct rtc_time.
struct rtc_tm {
    int32_t tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};
static_assert(sizeof(rtc_tm) == 36, "nine 32-bit integers");

// Alarm record: enable (1), weekday (0 = any), day of the month (0 = any),
// hour, minute.
struct rtc_alarm {
    uint8_t enable, wday, mday, hour, min;
};
static_assert(sizeof(rtc_alarm) == 5, "five bytes");

// Register access record: register number, value (after a read the first
// byte holds the value read).
struct rtc_reg {
    uint8_t reg, value;
};
static_assert(sizeof(rtc_reg) == 2, "two bytes");

enum rtc_req : unsigned long {
    RTC_REQ_READ_TIME = 0,
    RTC_REQ_SET_ALARM = 2,
    RTC_REQ_CLEAR_TIMEOUT_INT = 4,
    RTC_REQ_READ_REG = 5,
    RTC_REQ_WRITE_REG = 6,
};

extern const char* const RTC_DEVICE;  // "/dev/rtc0"

// Opens the clock write-only; descriptor or -1.
int rtc_open();
// Issues a request (argument as the table says; nullptr for 4); the
// driver's result (negative on failure).
int rtc_request(int fd, rtc_req req, void* arg);
// Closes the descriptor; close()'s result.
int rtc_close(int fd);
