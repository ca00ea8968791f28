/*
 * Tests the log gate through the message file of a private root, where records can be compared
 * byte for byte. The fixture opens the log under one identity and keeps the pid, from which rec()
 * builds the expected prefix. Each test sets syslog_pri_ur itself, because without it the gate
 * stays shut. Where the whole file is compared, a line that should have been held back fails the
 * test too.
 */
#include "common/platform/log.h"

#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class LogGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        log_open("QTXS1");
        pid = std::to_string(::getpid());
    }
    // Adds no newline, so each expectation spells out how its record ends.
    std::string rec(const std::string& pri, const std::string& text) { return pri + " QTXS1[" + pid + "]: " + text; }
    rtest::PrivateRoot root;
    std::string pid;
};

TEST_F(LogGate, LevelIsReadAgainBeforeEveryLine)
{
    // Missing setting reads as 0: even errors stay quiet.
    logmsg(3, "before any level");
    nvram_set("syslog_pri_ur", "6");
    logmsg(6, "info at 6");
    logmsg(7, "debug at 6");
    nvram_set("syslog_pri_ur", "7");
    logmsg(7, "debug at 7");
    nvram_set("syslog_pri_ur", "3");
    logmsg(4, "warning at 3");
    logmsg(3, "error at 3");
    EXPECT_EQ(root.messages(), rec("6", "info at 6\n") + rec("7", "debug at 7\n") + rec("3", "error at 3\n"));
}

TEST_F(LogGate, EachRecordEndsWithOneNewlineAndConsoleLinesAreMarked)
{
    // The priority 8 line needs level 8 to pass, while log_to_console does not ask the gate at
    // all.
    nvram_set("syslog_pri_ur", "8");
    logmsg(6, "(%d)Connect\r\n", 1);
    logmsg(6, "already ended\n");
    logmsg(8, "to console %s", "at 8");
    log_to_console("console direct");
    EXPECT_EQ(root.messages(), rec("6", "(1)Connect\r\n") + rec("6", "already ended\n") +
                                   rec("console", "to console at 8\n") + rec("console", "console direct\n"));
}

TEST_F(LogGate, DumpLayoutAndBound)
{
    nvram_set("syslog_pri_ur", "6");
    const unsigned char frame[20] = {0x55, 0xaa, 0x55, 0xaa, 0x02, 0x00, 0x00, 'A', 'B', 'C',
                                     0x7f, 0x20, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xff, 0x10};
    // The 20 bytes make lines of 16 and 4. Each of the 12 missing bytes is padded with three
    // spaces, which keeps the text column aligned.
    DUMP_BUFFER(sizeof frame, frame);
    EXPECT_EQ(root.messages(),
              rec("6", "0000: 55 aa 55 aa 02 00 00 41 42 43 7f 20 00 01 02 03  U.U....ABC. ....\n") +
                  rec("6", "0010: 04 05 ff 10                                      ....\n"));

    std::string big(5000, 'x');
    // Of 5000 bytes 2048 are shown, in 128 lines, and one more line reports the other 2952. The
    // two calls after this one write nothing.
    DUMP_BUFFER(static_cast<int>(big.size()), big.data());
    DUMP_BUFFER(-1, big.data());
    DUMP_BUFFER(4, nullptr);
    std::istringstream in(root.messages());
    int lines = 0;
    std::string last;
    for (std::string l; std::getline(in, l);) ++lines, last = l;
    EXPECT_EQ(lines, 2 + 2048 / 16 + 1);
    EXPECT_EQ(last, rec("6", "... 2952 more bytes not shown"));

    nvram_set("syslog_pri_ur", "5");
    DUMP_BUFFER(sizeof frame, frame);  // information lines are gated like any other
    std::istringstream again(root.messages());
    int after = 0;
    for (std::string l; std::getline(again, l);) ++after;
    EXPECT_EQ(after, lines);
}

TEST_F(LogGate, LinesOfSeveralProcessesNeverInterleave)
{
    nvram_set("syslog_pri_ur", "7");
    const std::string payload(300, 'p');
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        pid_t p = ::fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            // Replaces the identity inherited from the parent, so each record names its writer.
            log_open(("W" + std::to_string(k)).c_str());
            for (int i = 0; i < 200; ++i) logmsg(7, "%d %s", i, payload.c_str());
            _exit(0);
        }
        kids.push_back(p);
    }
    // All writers must have ended before the file is read, or the count could fall short.
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
    const std::regex line_re("7 W[0-3]\\[[0-9]+\\]: [0-9]+ p{300}");
    std::istringstream in(root.messages());
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(std::regex_match(l, line_re)) << l.substr(0, 80);
    // Four writers of 200 lines each: the pattern catches mixed lines, the count catches lost
    // ones.
    EXPECT_EQ(lines, 800);
}

}  // namespace
