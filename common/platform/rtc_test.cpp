/*
 * Runs one clock session under a private root, from a failed open to the close, and at the end
 * compares the whole command record, so the order of the requests matters.
 */
#include "common/platform/rtc.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TEST(RtcStandIn, RequestsAreRecordedAndAnsweredFromFiles)
{
    rtest::PrivateRoot root;
    root.enter();
    ::unlink(root.path("/dev/rtc0").c_str());
    EXPECT_LT(rtc_open(), 0);  // no clock
    root.write_file("/dev/rtc0", "");
    int fd = rtc_open();
    ASSERT_GE(fd, 0);

    rtc_tm tm{};
    EXPECT_EQ(rtc_request(fd, RTC_REQ_READ_TIME, &tm), -1);  // no time file
    // The numbers follow the field order of rtc_tm: the fourth, 15, is the day of the month and
    // the sixth, 124, the year.
    root.write_file("/dev/rtc0.time", "5 30 12 15 5 124 3 0 0\n");
    ASSERT_EQ(rtc_request(fd, RTC_REQ_READ_TIME, &tm), 0);
    EXPECT_EQ(tm.tm_sec, 5);
    EXPECT_EQ(tm.tm_mday, 15);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_wday, 3);

    rtc_alarm alarm{1, 0, 16, 8, 0};
    EXPECT_EQ(rtc_request(fd, RTC_REQ_SET_ALARM, &alarm), 0);
    EXPECT_EQ(rtc_request(fd, RTC_REQ_CLEAR_TIMEOUT_INT, nullptr), 0);
    root.write_file("/dev/rtc0.reg7", "170\n");
    rtc_reg reg{7, 0};
    EXPECT_EQ(rtc_request(fd, RTC_REQ_READ_REG, &reg), 0);
    EXPECT_EQ(reg.reg, 170);  // the value comes back in the first byte
    reg = {9, 0x55};
    root.write_file("/dev/rtc0.fail6", "");
    EXPECT_EQ(rtc_request(fd, RTC_REQ_WRITE_REG, &reg), -1);
    EXPECT_EQ(rtc_close(fd), 0);

    // Both failed requests are listed as well, since recording comes before the answer; 0x55
    // appears as decimal 85.
    EXPECT_EQ(root.commands(), (Lines{"rtc read-time", "rtc read-time", "rtc set-alarm 1 0 16 8 0",
                                      "rtc clear-timeout-int", "rtc read-reg 7", "rtc write-reg 9 85"}));
}

}  // namespace
