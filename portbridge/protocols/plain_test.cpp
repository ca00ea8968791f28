// The plain link protocol over a real loopback TCP link: registration,
// heartbeats on the timing rule, prefixes, and data toward the serial side.
#include "protocols/plain.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/clock.h"
#include "core/link_testkit.h"
#include "tests/support/harness.h"

namespace {

using bytes = std::vector<uint8_t>;

// Calls the plain protocol's operations directly, with no process loop around them, on link 0 of
// the shared instance. The fixture gives that link one end of a TCP pair and reads the other end
// as the centre, and puts the write end of a pipe where the serial port's descriptor belongs. Time
// stands still unless a test advances it, so due and not due can be told apart to the millisecond.
// Each link test has to call start before data can pass.
bytes B(std::initializer_list<int> v)
{
    bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
bytes S(const std::string& s) { return bytes(s.begin(), s.end()); }

// A leading '-' marks hex, read up to the first character that is not a hex digit: -1G keeps 01
// and -G1 keeps nothing. An odd last digit becomes a byte of its own, so -123 gives 12 03.
// Elsewhere '-' is plain text, as in a-1.
TEST(PlainText, HexAndPlainTexts)
{
    struct {
        const char* text;
        bytes want;
    } cases[] = {
        {"-0A0d", B({0x0A, 0x0D})}, {"-123", B({0x12, 0x03})}, {"-1G", B({0x01})},
        {"-G1", {}},                {"-abC", B({0xAB, 0x0C})}, {"-", {}},
        {"-zz", {}},                {"-00ff", B({0x00, 0xFF})}, {"hello", S("hello")},
        {"", {}},                   {"a-1", S("a-1")},
    };
    for (auto& c : cases) {
        uint8_t out[DTU_FRAME_BUF];
        int n = proto_text_bytes(c.text, out, sizeof out);
        EXPECT_EQ(c.want, bytes(out, out + n)) << c.text;
    }
    // Text that does not fit is cut at the capacity, not refused: three bytes into two give 2.
    uint8_t small[2];
    EXPECT_EQ(2, proto_text_bytes("-010203", small, 2));
    EXPECT_EQ(2, proto_text_bytes("abc", small, 2));
}

class Plain : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    linkkit::tcp_pair pair{65536, 65536};
    dtu_link& l = dtu_self().links[0];
    int serial_pipe[2] = {-1, -1};

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        linkkit::reset_records();
        clock_manual(true);
        l.active = 1;
        l.link_no = 1;
        l.fd = pair.sender;
        l.trans = &tcp_client_trans;
        l.proto = &PLAIN_ops;
        // In seconds: the heartbeat falls due at 10000 ms.
        l.heart_interval = 10;
        ASSERT_EQ(0, pipe(serial_pipe));
        dtu_self().serials[0].fd = serial_pipe[1];
        dtu_self().serials[0].port = 1;
    }
    void TearDown() override
    {
        // Cleared before the close, so the shared instance does not keep the number of a closed
        // pipe, which a later open could be given.
        dtu_self().serials[0].fd = -1;
        ::close(serial_pipe[0]);
        ::close(serial_pipe[1]);
        linkkit::reset_records();
        clock_manual(false);
    }
    bytes centre_got(size_t n) { return rtest::read_upto(pair.receiver, n, 2000); }
    bool centre_quiet() { return rtest::quiet(pair.receiver, 50); }
    int tick() { return PLAIN_ops.heartbeat(nullptr, &l); }
};

TEST_F(Plain, RegistrationThenHeartbeatWhenDue)
{
    strcpy(l.reg_str, "-0A0d");
    strcpy(l.heart_str, "ping");
    EXPECT_EQ(PROTO_UNREG, PLAIN_ops.state(&l));
    PLAIN_ops.start(&l);
    EXPECT_EQ(B({0x0A, 0x0D}), centre_got(2));
    EXPECT_EQ(PROTO_REG, PLAIN_ops.state(&l));

    EXPECT_EQ(0, tick());
    clock_advance_ms(9999);
    EXPECT_EQ(0, tick());
    EXPECT_TRUE(centre_quiet());
    clock_advance_ms(1);
    EXPECT_EQ(1, tick());
    EXPECT_EQ(S("ping"), centre_got(4));
    EXPECT_EQ(0, tick()) << "the timer restarts with each heartbeat";
}

TEST_F(Plain, SerialDataPostponesTheHeartbeat)
{
    strcpy(l.heart_str, "ping");
    PLAIN_ops.start(&l);
    const uint8_t rec[] = {0x00, 0xFF, 0x7E};
    for (int i = 0; i < 5; i++) {
        // Five steps of 6 s pass the 10 s interval three times over, but each record sent restarts
        // the timer, so no tick finds the heartbeat due.
        clock_advance_ms(6000);
        EXPECT_EQ(3, PLAIN_ops.serial_recv(nullptr, &l, rec, 3));
        EXPECT_EQ(0, tick());
    }
    EXPECT_EQ(15u, centre_got(15).size());
    EXPECT_TRUE(centre_quiet());
}

TEST_F(Plain, EmptyOrUnspellableRegistrationStillRegisters)
{
    for (const char* reg : {"", "-", "-zz"}) {
        strcpy(l.reg_str, reg);
        PLAIN_ops.start(&l);
        // No text at all reports PROTO_NA, while text that spells no bytes reports PROTO_REG;
        // serial data passes in both cases.
        EXPECT_EQ(reg[0] ? PROTO_REG : PROTO_NA, PLAIN_ops.state(&l)) << reg;
        const uint8_t d[] = {'x'};
        EXPECT_EQ(1, PLAIN_ops.serial_recv(nullptr, &l, d, 1)) << reg;
        EXPECT_EQ(S("x"), centre_got(1)) << reg;
        PLAIN_ops.stop(&l);
        EXPECT_EQ(nullptr, l.priv);
    }
}

TEST_F(Plain, EmptyHeartbeatSendsNothingButAsksForTicks)
{
    l.heart_interval = 0;
    PLAIN_ops.start(&l);
    EXPECT_EQ(1, tick());
    EXPECT_EQ(1, tick());
    EXPECT_TRUE(centre_quiet());
}

TEST_F(Plain, PrefixGoesWithEachRecordInOneWrite)
{
    std::string prefix(30, 'P');
    strcpy(l.prefix_str, prefix.c_str());
    PLAIN_ops.start(&l);
    bytes rec(1024);
    for (size_t i = 0; i < rec.size(); i++) rec[i] = static_cast<uint8_t>(i * 7);
    // The result counts serial bytes only, while net_tx counts the prefix too: 30 + 1024 = 1054.
    EXPECT_EQ(1024, PLAIN_ops.serial_recv(nullptr, &l, rec.data(), 1024));
    bytes want = S(prefix);
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(want, centre_got(want.size()));
    EXPECT_EQ(1054u, l.net_tx);

    strcpy(l.prefix_str, "-0102");
    bytes big(2047, 0x55);
    // The hex prefix is 2 bytes, and 2 + 2047 = 2049 is one above the buffer, so the whole record
    // is dropped.
    EXPECT_EQ(0, PLAIN_ops.serial_recv(nullptr, &l, big.data(), 2047));
    EXPECT_TRUE(root.wait_log("(1)recv[2049]byte but buff[2048]byte", 5000));
    EXPECT_TRUE(centre_quiet());
}

TEST_F(Plain, NetworkDataReachesTheSerialSideOnlyOnceRegistered)
{
    strcpy(l.reg_str, "hello");
    const uint8_t d[] = {0x00, 0x01, 0xFE, 0xFF};
    EXPECT_EQ(0, PLAIN_ops.net_recv(nullptr, &l, d, 4));
    EXPECT_TRUE(root.wait_log("(1)heart pri null", 5000));
    EXPECT_EQ(0, PLAIN_ops.serial_recv(nullptr, &l, d, 4));

    // Started but the registration could not be sent: still unregistered.
    int fd = l.fd;
    // With no descriptor the send inside start fails, but the record is still made.
    l.fd = -1;
    PLAIN_ops.start(&l);
    l.fd = fd;
    EXPECT_EQ(PROTO_UNREG, PLAIN_ops.state(&l));
    PLAIN_ops.net_recv(nullptr, &l, d, 4);
    EXPECT_EQ(0, PLAIN_ops.serial_recv(nullptr, &l, d, 4));

    // The clock has not moved, so an unsent registration is retried on the next tick without
    // waiting for the interval.
    EXPECT_EQ(1, tick());
    EXPECT_EQ(S("hello"), centre_got(5));
    PLAIN_ops.net_recv(nullptr, &l, d, 4);
    EXPECT_EQ(bytes(d, d + 4), rtest::read_upto(serial_pipe[0], 4, 2000)) << "only data after registration";
}

}  // namespace
