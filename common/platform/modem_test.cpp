#include "common/platform/modem.h"

#include "tests/support/harness.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

TEST(SerialCodes, StoredCodesMapToLineValues)
{
    struct Case {
        int code, baud, databits, stopbits, parity, flow;
    };
    const Case cases[] = {
        {0, 115200, 8, 1, 0, 0}, {1, 115200, 8, 1, 0, 0}, {2, 115200, 7, 2, 1, 1}, {3, 115200, 6, 1, 2, 2},
        {4, 2400, 5, 1, 0, 0},   {5, 4800, 8, 1, 0, 0},   {6, 9600, 8, 1, 0, 0},   {7, 19200, 8, 1, 0, 0},
        {8, 38400, 8, 1, 0, 0},  {9, 57600, 8, 1, 0, 0},  {10, 115200, 8, 1, 0, 0}, {-1, 115200, 8, 1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serial_baud_from_code(c.code), c.baud) << c.code;
        EXPECT_EQ(serial_databits_from_code(c.code), c.databits) << c.code;
        EXPECT_EQ(serial_stopbits_from_code(c.code), c.stopbits) << c.code;
        EXPECT_EQ(serial_parity_from_code(c.code), c.parity) << c.code;
        EXPECT_EQ(serial_flow_from_code(c.code), c.flow) << c.code;
    }
}

TEST(SerialSetup, LineSettingsFollowTheArguments)
{
    struct Case {
        int baud, flow, parity, databits, stopbits;
        speed_t speed;
        tcflag_t size;
    };
    const Case cases[] = {
        {9600, 0, 0, 8, 1, B9600, CS8},   {19200, 1, 1, 7, 2, B19200, CS7}, {57600, 2, 2, 5, 1, B57600, CS5},
        {2400, 0, 2, 6, 2, B2400, CS6},   {115200, 0, 0, 8, 1, B115200, CS8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        struct termios t;
        std::memset(&t, 0xff, sizeof t);  // whatever the line held before
        ASSERT_EQ(at_make_termios(&t, c.baud, c.flow, c.parity, c.databits, c.stopbits), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity != 0);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parity == 1);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopbits == 2);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == 1);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.flow == 2 ? tcflag_t(IXON | IXOFF) : tcflag_t(0));
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        // Raw: no echo, no line editing, no output processing, no CR/NL mapping.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    struct Bad {
        int baud, flow, parity, databits, stopbits;
    };
    for (const Bad& b : {Bad{1234, 0, 0, 8, 1}, Bad{9600, 3, 0, 8, 1}, Bad{9600, 0, 3, 8, 1}, Bad{9600, 0, 0, 9, 1},
                         Bad{9600, 0, 0, 4, 1}, Bad{9600, 0, 0, 8, 3}, Bad{9600, -1, 0, 8, 1}}) {
        struct termios t{};
        errno = 0;
        EXPECT_EQ(at_make_termios(&t, b.baud, b.flow, b.parity, b.databits, b.stopbits), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A pty keeps speed, stop bits, flow control and the raw flags (it forces
// CS8 and no parity itself), and carries bytes unchanged once set up.
TEST(SerialSetup, AppliedToAPty)
{
    rtest::Pty pty;
    int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct Case {
        int baud, flow, stopbits;
        speed_t speed;
    };
    for (const Case& c : {Case{19200, 1, 2, B19200}, Case{57600, 2, 1, B57600}, Case{9600, 0, 1, B9600}}) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(at_setup_tty(fd, c.baud, c.flow, 0, 8, c.stopbits, 0), 0);
        struct termios t;
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stopbits == 2);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == 1);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) != 0, c.flow == 2);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
    }
    ASSERT_EQ(::write(fd, "\r\n\x03\x11\x13\xff", 6), 6);
    rtest::bytes got;
    ASSERT_TRUE(pty.read_exact(got, 6, 5000));
    EXPECT_EQ(got, (rtest::bytes{'\r', '\n', 0x03, 0x11, 0x13, 0xff}));

    errno = 0;
    EXPECT_EQ(at_setup_tty(fd, 1234, 0, 0, 8, 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    EXPECT_EQ(at_setup_tty(fd, 9600, 0, 0, 8, 1, 0), -1);
    EXPECT_EQ(at_setup_tty(-1, 9600, 0, 0, 8, 1, 0), -1);
}

TEST(ModemKeys, EveryWordNamedAndModemsApart)
{
    const char* const* m0 = at_wmstring(0);
    const char* const* m1 = at_wmstring(1);
    std::set<std::string> names;
    for (int i = 0; i < MODEM_KEYS_WORDS; ++i) {
        ASSERT_NE(m0[i], nullptr);
        ASSERT_NE(m1[i], nullptr);
        names.insert(m0[i]);
        names.insert(m1[i]);
    }
    EXPECT_EQ(names.size(), 2u * MODEM_KEYS_WORDS);
    EXPECT_STREQ(m0[7], "modem_imei");
    EXPECT_STREQ(m1[7], "modem2_imei");
    EXPECT_EQ(at_wmstring(0), m0);  // owned by the library: the same record every time
}

}  // namespace
