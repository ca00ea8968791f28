/*
 * Checks the number rule first on bare texts, then through both settings stores. Most checks are
 * tables of a text and its expected result, walked by a loop that prints the text when a row
 * fails. The store tests work in a private root and put the same rows through nvram and nvtmp; the
 * range test also reads the log back to see whether a fallback was reported.
 */
#include "common/platform/settings.h"

#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// atoi's rule, held at the int range.
TEST(SettingInt, OddTexts)
{
    // Rows sit on both sides of each limit: 2147483647 is the last number kept as it is,
    // 2147483648 the first one held. "0x10" gives 0 because reading stops at the x.
    struct {
        const char* text;
        int value;
        bool number;
    } cases[] = {
        {nullptr, 0, false},
        {"", 0, false},
        {"abc", 0, false},
        {"-", 0, false},
        {" ", 0, false},
        {"0", 0, true},
        {"12", 12, true},
        {" 12", 12, true},
        {"\t\n12", 12, true},
        {"12x", 12, true},
        {"12 34", 12, true},
        {"+7", 7, true},
        {"-5", -5, true},
        {"007", 7, true},
        {"0x10", 0, true},
        {"2147483647", INT_MAX, true},
        {"2147483648", INT_MAX, true},
        {"99999999999", INT_MAX, true},
        {"999999999999999999999999999999", INT_MAX, true},
        {"-2147483648", INT_MIN, true},
        {"-2147483649", INT_MIN, true},
        {"-99999999999", INT_MIN, true},
    };
    for (const auto& c : cases) {
        const char* shown = c.text ? c.text : "(null)";
        EXPECT_EQ(setting_int(c.text), c.value) << shown;
        // Starts at -1 so that the rows expecting 0 prove the parser writes *out even when it
        // returns false.
        int v = -1;
        EXPECT_EQ(setting_parse_int(c.text, &v), c.number) << shown;
        EXPECT_EQ(v, c.value) << shown;
    }
}

TEST(SettingInt, SecondsAsMillisecondsHeldAtTheIntRange)
{
    // 2147483 s is the last whole second that fits, as 2147483000 ms; one second more passes the
    // limit and gives INT_MAX.
    struct {
        const char* text;
        int ms;
    } cases[] = {
        {"", 0}, {"abc", 0}, {"30", 30000}, {"-5", -5000},
        {"2147483", 2147483000}, {"2147484", INT_MAX}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(setting_seconds_ms(c.text), c.ms) << c.text;
}

class SettingsFromStores : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        // Keeps lines of every priority, so the priority 4 line that the range test looks for is
        // in the log.
        root.nvram_set("syslog_pri_ur", "7");
    }
    rtest::PrivateRoot root;
};

TEST_F(SettingsFromStores, RangeFallsBackToTheDefaultWithALogLine)
{
    struct {
        const char* text;  // nullptr: key missing
        int value;
        const char* line;  // logged, or nullptr
    } cases[] = {
        {nullptr, 5, nullptr},
        {"", 5, nullptr},
        {"1", 1, nullptr},
        {"60", 60, nullptr},
        {" 30s", 30, nullptr},
        {"0", 5, "4 test[%]: gnss_retry: \"0\" not in 1..60, 5 used"},
        {"61", 5, "gnss_retry: \"61\" not in 1..60, 5 used"},
        {"-5", 5, "gnss_retry: \"-5\" not in 1..60, 5 used"},
        {"abc", 5, "gnss_retry: \"abc\" not in 1..60, 5 used"},
        {"99999999999", 5, "gnss_retry: \"99999999999\" not in 1..60, 5 used"},
    };
    // Function pointers let one loop put the same rows through both stores.
    struct Api {
        int (*set)(const char*, const char*);
        int (*unset)(const char*);
        int (*range)(const char*, int, int, int);
    } apis[] = {{nvram_set, nvram_unset, nvram_int_range}, {nvtmp_set, nvtmp_unset, nvtmp_int_range}};
    for (const Api& a : apis) {
        for (const auto& c : cases) {
            const char* shown = c.text ? c.text : "(missing)";
            // Emptied for each row, so a line found below comes from this row and not from an
            // earlier one.
            root.write_file("/var/log/messages", "");
            if (c.text)
                ASSERT_EQ(a.set("gnss_retry", c.text), 0);
            else
                a.unset("gnss_retry");
            EXPECT_EQ(a.range("gnss_retry", 1, 60, 5), c.value) << shown;
            std::string m = root.messages();
            if (!c.line) {
                EXPECT_EQ(m, "") << shown;
                continue;
            }
            std::string want = c.line;
            // A row may give the line with its prefix. Everything up to and including the five
            // characters "[%]: " is dropped, which leaves the text from gnss_retry on to search
            // for.
            size_t pct = want.find("[%]: ");
            if (pct != std::string::npos) want = want.substr(pct + 5);  // the line's text
            EXPECT_NE(m.find(want), std::string::npos) << shown << ": " << m;
            // rfind from position 0 can match only at the start, so this asks whether the log
            // begins with "4 ".
            EXPECT_EQ(m.rfind("4 ", 0), 0u) << "priority 4: " << m;
        }
    }
}

TEST_F(SettingsFromStores, NumbersAndSwitchesOfBothStores)
{
    // The same key holds different texts in the two stores, so a reader that went to the wrong
    // store would fail here.
    ASSERT_EQ(nvram_set("n", "99999999999"), 0);
    ASSERT_EQ(nvtmp_set("n", " -12x"), 0);
    EXPECT_EQ(nvram_int("n"), INT_MAX);
    EXPECT_EQ(nvtmp_int("n"), -12);
    EXPECT_EQ(nvram_int("missing"), 0);
    EXPECT_EQ(nvram_seconds_ms("n"), INT_MAX);
    EXPECT_EQ(nvtmp_seconds_ms("n"), -12000);

    // The value decides, not the spelling: "-1" is on because it is not zero, "00" is off because
    // it is.
    struct {
        const char* text;
        bool on;
    } flags[] = {{"1", true}, {"2", true}, {" 1", true}, {"-1", true}, {"0", false},
                 {"", false}, {"abc", false}, {"00", false}};
    for (const auto& f : flags) {
        ASSERT_EQ(nvram_set("f", f.text), 0);
        ASSERT_EQ(nvtmp_set("f", f.text), 0);
        EXPECT_EQ(nvram_flag("f"), f.on) << f.text;
        EXPECT_EQ(nvtmp_flag("f"), f.on) << f.text;
    }
    nvram_unset("f");
    EXPECT_FALSE(nvram_flag("f"));
}

}  // namespace
