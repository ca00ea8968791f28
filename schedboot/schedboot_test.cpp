// schedboot against the stand-in clock of a private root: what it reads,
// the alarm it writes, its messages and exit status.
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Settings = std::map<std::string, std::string>;

// Messages carry "[QX][<file>:<line>] "; the lines are the implementer's.
std::string without_lines(const std::string& s)
{
    // The file name is kept, so the tests still check which source printed a message.
    return std::regex_replace(s, std::regex("\\[QX\\]\\[([a-z_]+\\.cpp):[0-9]+\\] "), "[QX][$1] ");
}

// Each test gets its own root with a clock device at a fixed time. run() starts the program there
// and keeps its messages in err, while the commands log of the root shows which clock requests
// were made, in order.
class Schedboot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The empty file lets the clock be opened; ClockFailures and RegisterTool remove it to
        // make the open fail.
        root.write_file("/dev/rtc0", "");
        // 2024-09-15 12:00:05, clock weekday 0
        root.write_file("/dev/rtc0.time", "5 0 12 15 8 124 0 258 0\n");
    }
    // Replaces err, so messages must be checked before the next run. A return of -1 from the
    // program arrives here as 255.
    int run(const std::vector<std::string>& args = {})
    {
        rtest::Program p(root, rtest::binary_path("schedboot"));
        p.args(args);
        EXPECT_TRUE(p.start());
        // If the wait leaves this unset, -1 matches no exit status a test expects.
        int status = -1;
        EXPECT_TRUE(p.wait_exit(10000, &status));
        err = without_lines(p.err());
        return status;
    }
    rtest::PrivateRoot root;
    std::string err;
};

// The year is printed with 1900 added (124 gives 2024), but the month stays 0-based: 8 is
// September.
const char kReadLine[] =
    "[QX][schedule.cpp] main read time \n\tsec:5,min:0,hour:12\n\tday:15,mon:8,year:2024,wek:0\n\r\n";

// The alarm line shows enable, weekday, day, hour and minute. At 12:00 on the 15th, 08:30 has
// passed, so 10..20 gives the 16th. Stored weekdays 1..3 are the clock's 0..2; weekday 0 is used
// up, so clock weekday 1 is next, stored as 2. Modes 1 and 2 take the day as set, without looking
// at the time.
TEST_F(Schedboot, ProgramsTheAlarmOfEachMode)
{
    const struct {
        Settings settings;
        const char* alarm;
        std::string extra;  // messages between the mode line and the clear
    } cases[] = {
        {{{"schedule_mode", "1"}, {"boot_day", "15"}}, "rtc set-alarm 1 0 15 8 30", ""},
        {{{"schedule_mode", "2"}, {"boot_week", "3"}}, "rtc set-alarm 1 3 0 8 30", ""},
        {{{"schedule_mode", "3"}, {"boot_day", "10"}, {"boot_day_e", "20"}},
         "rtc set-alarm 1 0 16 8 30",
         "[QX][schedule.cpp] schedboot cal_alarm_day:start:10,end:20,hour:8,min:30\n\r\n"
         "[QX][schedule.cpp] schedboot mode 3,cal_alarm_day:16\n\r\n"},
        {{{"schedule_mode", "4"}, {"boot_week", "1"}, {"boot_week_e", "3"}},
         "rtc set-alarm 1 2 0 8 30",
         "[QX][schedule.cpp] schedboot mode 4 ,cal_alarm_week:2\n\r\n"},
    };
    // Settings stay from case to case, so each case sets the keys its mode reads. The commands log
    // is removed first because it is compared as a whole.
    for (const auto& c : cases) {
        ::unlink(root.path("/var/log/commands").c_str());
        root.nvram_set("schedule_bs_enable", "1");
        root.nvram_set("boot_hours", "8");
        root.nvram_set("boot_minutes", "30");
        for (const auto& [k, v] : c.settings) root.nvram_set(k, v);
        EXPECT_EQ(run(), 0) << c.alarm;
        EXPECT_EQ(root.commands(), (Lines{"rtc read-time", c.alarm, "rtc clear-timeout-int"}));
        EXPECT_EQ(err, std::string(kReadLine) + "[QX][schedule.cpp] schedboot get mode " + c.settings.at("schedule_mode") +
                           "\n\r\n" + c.extra + "[QX][schedule.cpp] schedboot start clear rtc timeout int\n\r\n");
    }
}

// Every field of the alarm record keeps the low 8 bits of its setting, as
// the register tool does with its numbers; ranges are worked out on the
// numbers as set.
TEST_F(Schedboot, AlarmFieldsKeepTheLowEightBits)
{
    // Worked out by taking off 256: 271 gives 15, 300 gives 44, 258 gives 2 and 286 gives 30,
    // while -1 wraps to 255. In the last case hour 264 becomes 8 before the search; searched as
    // 264 hours, the 10th would already count as later than now and be chosen.
    const struct {
        Settings settings;
        const char* alarm;
    } cases[] = {
        {{{"schedule_mode", "1"}, {"boot_day", "271"}, {"boot_hours", "300"}, {"boot_minutes", "-1"}},
         "rtc set-alarm 1 0 15 44 255"},
        {{{"schedule_mode", "2"}, {"boot_week", "258"}, {"boot_hours", "8"}, {"boot_minutes", "286"}},
         "rtc set-alarm 1 2 0 8 30"},
        // 10..300 is cut at September's end: the 16th at 08:00 is next.
        {{{"schedule_mode", "3"}, {"boot_day", "10"}, {"boot_day_e", "300"}, {"boot_hours", "264"}, {"boot_minutes", "0"}},
         "rtc set-alarm 1 0 16 8 0"},
    };
    for (const auto& c : cases) {
        ::unlink(root.path("/var/log/commands").c_str());
        root.nvram_set("schedule_bs_enable", "1");
        for (const auto& [k, v] : c.settings) root.nvram_set(k, v);
        EXPECT_EQ(run(), 0) << c.alarm;
        EXPECT_EQ(root.commands(), (Lines{"rtc read-time", c.alarm, "rtc clear-timeout-int"}));
    }
    // 300 keeps 44 and 257 keeps 1.
    EXPECT_EQ(run({"w", "300", "257"}), 0);
    EXPECT_EQ(err, "[QX][reg_tool.cpp] reg 44, value 1\r\n");
}

// Each case stops before the clock is opened a second time, so the log holds the time read alone
// and the exit status is 1.
TEST_F(Schedboot, LeavesTheAlarmAloneWhenTheScheduleIsOffOrIncomplete)
{
    const struct {
        Settings settings;
        // Empty when the schedule is off, as the mode is not read then. An unknown mode or a
        // missing day, week or minute is found after the mode line, so that line still appears.
        const char* mode_line;
    } cases[] = {
        {{{"schedule_bs_enable", "0"}, {"schedule_mode", "1"}}, ""},
        {{{"schedule_mode", ""}}, "[QX][schedule.cpp] schedboot get mode failure\n\r\n"},
        {{{"schedule_mode", "5"}}, "[QX][schedule.cpp] schedboot get mode 5\n\r\n"},
        {{{"schedule_mode", "1"}, {"boot_day", ""}}, "[QX][schedule.cpp] schedboot get mode 1\n\r\n"},
        {{{"schedule_mode", "3"}, {"boot_day_e", ""}}, "[QX][schedule.cpp] schedboot get mode 3\n\r\n"},
        {{{"schedule_mode", "4"}, {"boot_week_e", ""}}, "[QX][schedule.cpp] schedboot get mode 4\n\r\n"},
        {{{"schedule_mode", "2"}, {"boot_minutes", ""}}, "[QX][schedule.cpp] schedboot get mode 2\n\r\n"},
    };
    for (const auto& c : cases) {
        ::unlink(root.path("/var/log/commands").c_str());
        // A complete schedule but for the mode, written before the case's own settings: it
        // restores what an earlier case emptied, and the case then overrides it.
        const Settings full = {{"schedule_bs_enable", "1"}, {"boot_hours", "8"}, {"boot_minutes", "30"},
                               {"boot_day", "3"},           {"boot_day_e", "9"}, {"boot_week", "2"},
                               {"boot_week_e", "5"}};
        for (const auto& [k, v] : full) root.nvram_set(k, v);
        for (const auto& [k, v] : c.settings) root.nvram_set(k, v);
        EXPECT_EQ(run(), 1) << c.mode_line;
        EXPECT_EQ(root.commands(), Lines{"rtc read-time"});
        EXPECT_EQ(err, std::string(kReadLine) + c.mode_line);
    }
}

// A fail file makes one kind of request fail: 2 the setting of the alarm, 4 the clearing of the
// interrupt, 0 the reading of the time.
TEST_F(Schedboot, ClockFailures)
{
    root.nvram_set("schedule_bs_enable", "1");
    root.nvram_set("schedule_mode", "1");
    root.nvram_set("boot_day", "15");
    root.nvram_set("boot_hours", "8");
    root.nvram_set("boot_minutes", "30");

    root.write_file("/dev/rtc0.fail2", "");
    EXPECT_EQ(run(), 255);
    EXPECT_NE(err.find("[QX][schedule.cpp] schedboot set alarm failure,err:-1\n\r\n"), std::string::npos);
    ::unlink(root.path("/dev/rtc0.fail2").c_str());

    ::unlink(root.path("/var/log/commands").c_str());
    root.write_file("/dev/rtc0.fail4", "");
    // The alarm is already set when the clear fails, so the run still succeeds.
    EXPECT_EQ(run(), 0);
    EXPECT_NE(err.find("[QX][schedule.cpp] schedboot clear timeout int failure,err:-1\n\r\n"), std::string::npos);
    EXPECT_EQ(root.commands(), (Lines{"rtc read-time", "rtc set-alarm 1 0 15 8 30", "rtc clear-timeout-int"}));

    ::unlink(root.path("/var/log/commands").c_str());
    root.write_file("/dev/rtc0.fail0", "");
    EXPECT_EQ(run(), 255);
    // Compared whole: without a time there is no read-time line and no mode line.
    EXPECT_EQ(err, "[QX][schedule.cpp] schedboot get tm failure,error:-1\n\r\n");
    EXPECT_EQ(root.commands().size(), 6u);  // six attempts

    ::unlink(root.path("/dev/rtc0").c_str());
    // The open fails before any request, so the fail files still in place play no part.
    EXPECT_EQ(run(), 255);
    EXPECT_EQ(err, "[QX][schedule.cpp] schedboot:open /dev/rtc0 failure\r\n");
}

TEST_F(Schedboot, RegisterTool)
{
    // 171 is 0xab, the form in which the tool prints it.
    root.write_file("/dev/rtc0.reg7", "171\n");
    EXPECT_EQ(run({"r", "7"}), 0);
    // A read has no value argument, so the first line shows value 0.
    EXPECT_EQ(err, "[QX][reg_tool.cpp] reg 7, value 0\r\n[QX][reg_tool.cpp] get data 0xab\r\n");
    EXPECT_EQ(run({"w", "9", "85"}), 0);
    EXPECT_EQ(err, "[QX][reg_tool.cpp] reg 9, value 85\r\n");
    // The log is not removed between the two runs, so it holds both requests.
    EXPECT_EQ(root.commands(), (Lines{"rtc read-reg 7", "rtc write-reg 9 85"}));
    // Four words and the program's name make argc 5.
    EXPECT_NE(run({"a", "b", "c", "d"}), 0);
    EXPECT_EQ(err, "[QX][main.cpp] argc 5 error\r\n");
    ::unlink(root.path("/dev/rtc0").c_str());
    EXPECT_EQ(run({"r", "7"}), 255);
    // The register line is printed before the open, so it appears even when the clock cannot be
    // opened.
    EXPECT_EQ(err, "[QX][reg_tool.cpp] reg 7, value 0\r\n");
}

}  // namespace
