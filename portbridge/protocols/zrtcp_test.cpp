// ZRTCP over a stream socket pair: the registration frame, heartbeats, the
// FD/FE stuffing both ways (also across reads that TCP cut anywhere), and the
// ownership of the private record.
#include "protocols/zrtcp.h"

#include <random>

#include "protocols/hp.h"
#include "protocols/zrtcp_testkit.h"

namespace {

using zrkit::bytes;

class Zrtcp : public zrkit::LinkTest {
protected:
    void up(const char* number = "12345678", const char* devid = "ABC", const char* local = "10.0.0.5")
    {
        attach(&ZRTCP_ops, true, devid, local);
        std::snprintf(link->number, sizeof link->number, "%s", number);
        start();
    }
};

TEST_F(Zrtcp, RegistersWithPackedNumberIdAndAddress)
{
    struct {
        const char* number;
        const char* devid;
        bytes head;  // the four pair bytes
    } cases[] = {
        {"12345678", "ABC", {0x78, 0x56, 0x34, 0x12}},
        {"1234", "ABC", {0xD0, 0xD0, 0x34, 0x12}},  // missing digits are NUL
        {"", "ABC", {0xD0, 0xD0, 0xD0, 0xD0}},
        {"9", "ABCDEFGHIJKLMNOP", {0xD0, 0xD0, 0xD0, 0x60}},  // id cut to 12 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        relink();
        up(c.number, c.devid);
        bytes want = c.head;
        for (size_t i = 0; i < 12; ++i) want.push_back(i < std::strlen(c.devid) ? c.devid[i] : 0);
        want = zrkit::cat(want, {0x0A, 0x00, 0x00, 0x05, 0x00});
        EXPECT_EQ(sent(), want);
        EXPECT_EQ(state(), PROTO_REG);  // no acknowledgement in ZRTCP
    }
    EXPECT_TRUE(logged("(1)Reg\r\n"));
}

TEST_F(Zrtcp, RegistrationThatCannotBeSentIsBuiltAgain)
{
    attach(&ZRTCP_ops, true);
    int fd = link->fd;
    link->fd = -1;  // no socket: the send fails
    start();
    EXPECT_EQ(state(), PROTO_UNREG);
    EXPECT_EQ(tick(), 0);
    // Nothing flows while unregistered.
    EXPECT_EQ(offer({1, 2, 3}), 0);
    feed({1, 2, 3});
    EXPECT_TRUE(serial_out().empty());
    link->fd = fd;
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent().size(), 21u);
    EXPECT_EQ(state(), PROTO_REG);
}

TEST_F(Zrtcp, HeartbeatIsOneUnstuffedByteAfterTheIntervalAndDataPostponesIt)
{
    link->heart_interval = 30;
    up();
    sent();
    clock_advance_ms(29999);
    EXPECT_EQ(tick(), 1);  // ticks keep the loop at one second
    EXPECT_TRUE(sent().empty());
    clock_advance_ms(1);
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), bytes{0xFE});
    EXPECT_TRUE(logged("ZRTCP_heartbeat"));

    // Serial data every 20 s: no heartbeat at all.
    for (int i = 0; i < 5; ++i) {
        clock_advance_ms(20000);
        EXPECT_EQ(offer({0x31}), 1);
        EXPECT_EQ(tick(), 1);
        EXPECT_EQ(sent(), bytes{0x31});
    }
}

TEST_F(Zrtcp, IntervalZeroBeatsOnEveryTick)
{
    link->heart_interval = 0;
    up();
    sent();
    for (int i = 0; i < 3; ++i) {
        tick();
        EXPECT_EQ(sent(), bytes{0xFE});
    }
}

TEST_F(Zrtcp, SerialDataIsStuffedUnlessEscapingIsOff)
{
    up();
    sent();
    EXPECT_EQ(offer({0xFD, 0xFE, 0x00}), 3);  // the unstuffed length is taken
    EXPECT_EQ(sent(), (bytes{0xFD, 0xED, 0xFD, 0xEE, 0x00}));
    link->no_escape = 1;
    EXPECT_EQ(offer({0xFD, 0xFE, 0x00}), 3);
    EXPECT_EQ(sent(), (bytes{0xFD, 0xFE, 0x00}));

    // A whole 1024-byte record of FE doubles to exactly the frame buffer.
    link->no_escape = 0;
    bytes big(1024, 0xFE);
    EXPECT_EQ(offer(big), 1024);
    EXPECT_EQ(sent().size(), 2048u);
}

TEST_F(Zrtcp, CentreDataIsUnstuffedAcrossReads)
{
    up();
    sent();
    struct {
        std::vector<bytes> reads;
        bytes serial;
    } cases[] = {
        {{{0xFD, 0xED, 0xFD, 0xEE}}, {0xFD, 0xFE}},
        {{{0x01, 0xFD}, {0xED, 0x02}}, {0x01, 0xFD, 0x02}},  // pair split by TCP
        {{{0xFD}, {0xEE}}, {0xFE}},
        {{{0xFD, 0x41}}, {0xFD, 0x41}},          // FD without a pair byte is data
        {{{0xFD}, {0xFD, 0xED}}, {0xFD, 0xFD}},  // held FD then a pair
        {{{0xFE, 0x00}}, {0xFE, 0x00}},          // FE from the centre is data
    };
    for (const auto& c : cases) {
        for (const bytes& r : c.reads) feed(r);
        EXPECT_EQ(serial_out(), c.serial);
    }
    link->no_escape = 1;
    feed({0xFD, 0xED});
    EXPECT_EQ(serial_out(), (bytes{0xFD, 0xED}));
}

TEST_F(Zrtcp, HeldEscapeByteIsDeliveredWhenNothingFollows)
{
    up();
    feed({0x10, 0xFD});
    EXPECT_EQ(serial_out(), bytes{0x10});
    tick();
    EXPECT_TRUE(serial_out().empty());  // its pair byte may still come
    clock_advance_ms(1000);
    tick();
    EXPECT_EQ(serial_out(), bytes{0xFD});
}

TEST_F(Zrtcp, StuffingRoundTripsRandomDataCutAnywhere)
{
    up();
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        bytes data(1 + rng() % 1024);
        for (auto& b : data) b = (rng() % 4) ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(0xFC + rng() % 4);
        bytes stuffed(2048);
        int n = zrtcp_stuff(data.data(), static_cast<int>(data.size()), stuffed.data(), 2048);
        ASSERT_GT(n, 0);
        stuffed.resize(static_cast<size_t>(n));
        // Cut into reads at random points and feed them one by one.
        size_t at = 0;
        while (at < stuffed.size()) {
            size_t len = std::min<size_t>(stuffed.size() - at, 1 + rng() % 64);
            feed(bytes(stuffed.begin() + static_cast<long>(at), stuffed.begin() + static_cast<long>(at + len)));
            at += len;
        }
        ASSERT_EQ(serial_out(), data) << "round " << round;
    }
}

TEST_F(Zrtcp, PrivateRecordIsOwnedByItsProtocol)
{
    attach(&ZRTCP_ops, true);
    // Without a record nothing is sent or passed on.
    EXPECT_EQ(tick(), 0);
    EXPECT_EQ(offer({1}), 0);
    feed({1});
    EXPECT_TRUE(serial_out().empty());
    EXPECT_EQ(state(), PROTO_UNREG);
    EXPECT_EQ(log_count("(1)heart pri null\r\n"), 3u);

    // A record left by another protocol is not taken for a ZRTCP one.
    ASSERT_NE(priv_take<HP_priv>(link), nullptr);
    EXPECT_EQ(tick(), 0);
    start();
    EXPECT_NE(zrtcp_priv(link), nullptr);
    EXPECT_EQ(priv_get<HP_priv>(link), nullptr);
    void* first = link->priv;
    sent();
    // A restart reuses and zeroes its own record: the registration goes again.
    start();
    EXPECT_EQ(link->priv, first);
    EXPECT_EQ(sent().size(), 21u);
    ZRTCP_ops.stop(link);
    EXPECT_EQ(link->priv, nullptr);
}

}  // namespace
