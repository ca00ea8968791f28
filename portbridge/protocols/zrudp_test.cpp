// ZRUDP over a datagram socket pair: the registration and data frames byte
// for byte, the acknowledgement timer on the hand-driven clock, and the
// checks on every datagram from the centre.
#include "protocols/zrudp.h"

#include "protocols/zrtcp_testkit.h"

namespace {

using zrkit::bytes;
using zrkit::cat;

const bytes kReg = {0x7B, 0x01, 0x00, 0x16, 0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0,
                    0xC0, 0xA8, 0x01, 0x02, 0x00, 0x00, 0x7B};

// A frame from the centre: '{', type, length field, the 11 id bytes, then rest.
bytes centre_frame(uint8_t type, int field, const char* id = "ABC", bytes rest = {0x7B})
{
    bytes f = {0x7B, type, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)};
    for (size_t i = 0; i < 11; ++i) f.push_back(i < std::strlen(id) ? static_cast<uint8_t>(id[i]) : 0);
    return cat(f, rest);
}

bytes with_byte(bytes f, size_t at, uint8_t value)
{
    f[at] = value;
    return f;
}

class Zrudp : public zrkit::LinkTest {
protected:
    void up()
    {
        attach(&ZRUDP_ops, false);
        start();
    }
    // Registered: registration sent and acknowledged.
    void registered()
    {
        up();
        ASSERT_EQ(sent(), kReg);
        feed(centre_frame(0x81, 16));
        ASSERT_EQ(state(), PROTO_REG);
    }
};

TEST_F(Zrudp, RegistersAndBeatsWithTheSameFrameEachAcknowledged)
{
    link->heart_interval = 60;
    up();
    EXPECT_EQ(sent(), kReg);
    EXPECT_EQ(state(), PROTO_UNREG);  // until acknowledged
    EXPECT_EQ(offer({1}), 0);
    feed(centre_frame(0x81, 16));
    EXPECT_EQ(state(), PROTO_REG);
    EXPECT_TRUE(logged("(1)Reg Success\r\n"));
    EXPECT_TRUE(root.exists("/tmp/.dtu_st"));

    clock_advance_ms(59999);
    EXPECT_EQ(tick(), 1);
    EXPECT_TRUE(datagrams().empty());
    clock_advance_ms(1);
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), kReg);  // the registration frame is the heartbeat
    EXPECT_TRUE(logged("ZRUDP_heartbeat"));
    EXPECT_EQ(state(), PROTO_REG);  // data flow on while the acknowledgement is due
    feed(centre_frame(0x81, 16));
    EXPECT_TRUE(logged("ZRUDP_net_recv"));
    clock_advance_ms(59999);
    tick();
    EXPECT_TRUE(datagrams().empty());  // acknowledged: the next heartbeat is a minute away
}

TEST_F(Zrudp, MissingAcknowledgementResetsTheLinkAfterTenSeconds)
{
    up();
    sent();
    clock_advance_ms(9999);
    EXPECT_EQ(tick(), 1);
    EXPECT_GE(link->fd, 0);
    clock_advance_ms(1);
    EXPECT_EQ(tick(), 1);
    EXPECT_TRUE(logged("(1)TIMEOUT\r\n"));
    EXPECT_TRUE(logged("(1)Reset\r\n"));
    EXPECT_LT(link->fd, 0);
}

TEST_F(Zrudp, DataKeepsRestartingTheHeartbeatAcknowledgementWait)
{
    link->heart_interval = 0;
    registered();
    tick();
    EXPECT_EQ(sent(), kReg);  // heartbeat, acknowledgement awaited
    for (int i = 0; i < 5; ++i) {
        clock_advance_ms(9000);
        EXPECT_EQ(offer({0x41, 0x42}), 2);
        EXPECT_EQ(sent(), cat(centre_frame(0x09, 16), {0x41, 0x42}));
        tick();
    }
    EXPECT_GE(link->fd, 0);
    EXPECT_FALSE(logged("TIMEOUT"));
}

TEST_F(Zrudp, CentreDataLiesWhereTheLengthFieldSays)
{
    registered();
    feed(centre_frame(0x89, 16, "ABC", {0x7B, 0x41, 0x42}));
    EXPECT_EQ(serial_out(), (bytes{0x41, 0x42}));
    // A length field of 4: the id, '{' and data all go to the serial ports.
    feed(centre_frame(0x89, 4, "ABC", {0x7B, 0x41, 0x42}));
    EXPECT_EQ(serial_out(), cat(bytes{0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0x7B}, {0x41, 0x42}));
    // Id text ends at its NUL: what follows does not matter.
    feed(with_byte(centre_frame(0x89, 16, "ABC", {0x7B, 0x43}), 8, 'Z'));
    EXPECT_EQ(serial_out(), bytes{0x43});
}

TEST_F(Zrudp, FramesThatFailTheirChecksAreDropped)
{
    registered();
    struct {
        const char* name;
        bytes frame;
        const char* log;
    } cases[] = {
        {"wrong start", with_byte(centre_frame(0x89, 16, "ABC", {0x7B, 1}), 0, 0x7C), "(1)Wrong pkt [7c, 11, 10]\r\n"},
        {"length past the datagram", centre_frame(0x89, 19, "ABC", {0x7B, 1}), "(1)Wrong pkt [7b, 11, 13]\r\n"},
        {"other id", centre_frame(0x89, 16, "ABD", {0x7B, 1}), "(1)Wrong id want ABC but ABD\r\n"},
        {"unprintable id", centre_frame(0x89, 16, "A\n\x1b[2J", {0x7B, 1}), "(1)Wrong id want ABC but A..[2J\r\n"},
        {"id without NUL", centre_frame(0x89, 16, "ABCDEFGHIJKLMNOP", {0x7B, 1}), "but ABCDEFGHIJ\r\n"},
        {"short", {0x7B, 0x89, 0x00, 0x04, 0x41}, "(1)Wrong pkt len 5\r\n"},
        {"empty", {}, "(1)Wrong pkt len 0\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.frame);
        EXPECT_TRUE(serial_out().empty());
        EXPECT_TRUE(logged(c.log)) << root.messages();
    }
    EXPECT_EQ(state(), PROTO_REG);
}

TEST_F(Zrudp, CommandsByState)
{
    up();
    sent();
    feed(centre_frame(0x89, 16, "ABC", {0x7B, 0x41}));  // before the acknowledgement
    EXPECT_TRUE(serial_out().empty());
    feed(centre_frame(0x83, 16));  // not a ZRUDP command
    feed(centre_frame(0x55, 16));
    EXPECT_EQ(state(), PROTO_UNREG);
    feed(centre_frame(0x81, 16));
    EXPECT_EQ(state(), PROTO_REG);
    feed(centre_frame(0x81, 16));  // in state 4: nothing changes
    EXPECT_EQ(log_count("Reg Success"), 1u);
    EXPECT_EQ(log_count("Heart Success"), 0u);

    feed(centre_frame(0x82, 16));
    EXPECT_TRUE(logged("(1)UnReg\r\n"));
    EXPECT_LT(link->fd, 0);
    EXPECT_EQ(state(), PROTO_UNREG);
    EXPECT_EQ(tick(), 0);  // stopped until the next start
}

TEST_F(Zrudp, AcknowledgementBeforeTheRegistrationWentOutChangesNothing)
{
    attach(&ZRUDP_ops, false);
    int fd = link->fd;
    link->fd = -1;  // the registration cannot be sent: state 1
    start();
    feed(centre_frame(0x81, 16));
    EXPECT_EQ(state(), PROTO_UNREG);
    EXPECT_FALSE(logged("Success"));
    link->fd = fd;
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), kReg);
    feed(centre_frame(0x81, 16));
    EXPECT_EQ(state(), PROTO_REG);
}

}  // namespace
