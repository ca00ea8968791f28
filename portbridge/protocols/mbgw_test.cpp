// The gateway's queue, framing and matching, driven through real sockets: a
// socket pair stands for each Modbus TCP client and a pseudo-terminal for
// serial port 1, so what the gateway writes is read back as bytes.
#include "protocols/mbgw.h"

#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "core/cache.h"
#include "tests/support/io.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes with_crc(bytes b)
{
    const uint16_t c = modbus_crc16(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

// MBAP request: transaction id, protocol 0, length, then unit id and PDU.
bytes mbap(uint16_t tid, bytes pdu)
{
    bytes b = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
               static_cast<uint8_t>(pdu.size() >> 8), static_cast<uint8_t>(pdu.size())};
    for (uint8_t x : pdu) b.push_back(x);
    return b;
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Gateway : public ::testing::Test {
protected:
    struct client {
        dtu_link* link;
        int peer;  // the Modbus TCP master's end
    };

    void SetUp() override
    {
        clock_manual(true);

        int m = -1, s = -1;
        ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(s, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(s, TCSANOW, &t), 0);
        master_ = m;
        bus_ = s;
        for (dtu_serial& sp : dtu_self().serials) sp.fd = -1;
        dtu_self().serials[0].port = 1;
        dtu_self().serials[0].fd = master_;
    }

    void TearDown() override
    {
        for (int i = 0; i < DTU_MAX_LINKS; ++i) {
            dtu_link& l = dtu_self().links[i];
            if (l.priv) MBGW_stop(&l);
            if (l.fd >= 0) ::close(l.fd);
            dtu_net_release(&l);
            l = dtu_link{};
        }
        for (int fd : peers_) ::close(fd);
        dtu_self().serials[0].fd = -1;
        ::close(master_);
        ::close(bus_);
        clock_manual(false);
    }

    // An accepted gateway client in slot n (link number n + 1).
    client connect(int n)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        dtu_link& l = dtu_self().links[n];
        l = dtu_link{};
        l.active = 1;
        l.link_no = n + 1;
        l.connecting_fd = -1;
        l.fd = sv[0];
        l.trans = &tcp_server_trans;
        l.proto = &MBGW_ops;
        l.txq_last = -1;
        MBGW_start(&l);
        peers_.push_back(sv[1]);
        return {&l, sv[1]};
    }

    static void net(client c, const bytes& b)
    {
        MBGW_net_recv(nullptr, c.link, b.data(), static_cast<int>(b.size()));
    }
    static int serial(client c, const bytes& b)
    {
        return MBGW_serial_recv(nullptr, c.link, b.data(), static_cast<int>(b.size()));
    }
    bytes on_bus(size_t n) { return rtest::read_upto(bus_, n, 5000); }

    rtest::ScopedRoot root_;
    int master_ = -1;
    int bus_ = -1;
    std::vector<int> peers_;
};

TEST(ModbusCrc, KnownValues)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(modbus_crc16(digits, 9), 0x4B37);
    const uint8_t req[] = {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
    EXPECT_EQ(modbus_crc16(req, 6), 0x8776);  // sent as 76 87
    EXPECT_EQ(modbus_crc16(req, 0), 0xFFFF);
}

TEST(RtuReplyLen, ByFunctionCode)
{
    struct {
        bytes frame;
        int expect;
    } cases[] = {
        {{0x01, 0x05, 0, 0, 0, 0, 0, 0, 9, 9}, 8},
        {{0x01, 0x06, 0, 0, 0, 0, 0, 0}, 8},
        {{0x01, 0x0F, 0, 0, 0, 0, 0, 0}, 8},
        {{0x01, 0x01, 0x02, 0, 0, 0, 0}, 7},
        {{0x01, 0x03, 0x06, 0, 0, 0, 0}, 11},
        {{0x01, 0x04, 0xFF, 0, 0, 0, 0}, 260},
        {{0x01, 0x83, 0x02, 0, 0}, 5},        // exception reply
        {{0x01, 0x90, 0x02, 0, 0, 7, 7}, 5},  // exception of function 16
        {{0x01, 0x10, 0, 1, 0, 2, 0, 0, 1}, 9},  // other codes: the rest of the record
        {{0x01, 0x07, 0, 0, 0}, 5},
        {{0x01, 0x03}, 5},  // too short for its byte count: never "fits"
        {{0x01}, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtu_reply_len(c.frame.data(), static_cast<int>(c.frame.size())), c.expect)
            << "function " << (c.frame.size() > 1 ? c.frame[1] : -1);
}

TEST_F(Gateway, ReadHoldingRegistersExample)
{
    client c = connect(0);
    net(c, {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    EXPECT_EQ(on_bus(8), (bytes{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}));
    EXPECT_EQ(serial(c, {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD}), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 15, 5000),
              (bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40}));
    EXPECT_EQ(mbgw_queue_len(), 0);
}

// A master that pipelines gets every answer under its own transaction id, and
// the bus carries one request at a time.
TEST_F(Gateway, PipelinedRequestsKeepTheirOwnHeaders)
{
    client c = connect(0);
    const bytes r1 = mbap(0x0101, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    const bytes r2 = mbap(0x0202, {0x02, 0x04, 0x00, 0x10, 0x00, 0x02});
    const bytes r3 = mbap(0x0303, {0x01, 0x06, 0x00, 0x05, 0x12, 0x34});
    net(c, cat(cat(r1, r2), r3));  // three requests in one read
    EXPECT_EQ(mbgw_queue_len(), 3);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_TRUE(rtest::quiet(bus_));

    EXPECT_EQ(serial(c, with_crc({0x01, 0x03, 0x02, 0xAA, 0xBB})), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 11, 5000), (bytes{0x01, 0x01, 0, 0, 0, 5, 0x01, 0x03, 0x02, 0xAA, 0xBB}));
    EXPECT_EQ(on_bus(8), with_crc({0x02, 0x04, 0x00, 0x10, 0x00, 0x02}));

    EXPECT_EQ(serial(c, with_crc({0x02, 0x04, 0x04, 1, 2, 3, 4})), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 13, 5000), (bytes{0x02, 0x02, 0, 0, 0, 7, 0x02, 0x04, 0x04, 1, 2, 3, 4}));
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x06, 0x00, 0x05, 0x12, 0x34}));

    EXPECT_EQ(serial(c, with_crc({0x01, 0x06, 0x00, 0x05, 0x12, 0x34})), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 12, 5000), (bytes{0x03, 0x03, 0, 0, 0, 6, 0x01, 0x06, 0x00, 0x05, 0x12, 0x34}));
    EXPECT_EQ(mbgw_queue_len(), 0);
}

// TCP may cut a request anywhere: the pieces are joined, a request and the
// start of the next in one read are both kept.
TEST_F(Gateway, RequestsSplitAcrossReadsAreJoined)
{
    client c = connect(0);
    const bytes r1 = mbap(7, {0x05, 0x01, 0x00, 0x00, 0x00, 0x0A});
    const bytes r2 = mbap(8, {0x05, 0x02, 0x00, 0x00, 0x00, 0x03});
    const bytes all = cat(r1, r2);
    for (size_t cut : {1, 5, 6, 7, 13}) {
        SCOPED_TRACE(cut);
        net(c, bytes(all.begin(), all.begin() + cut));
        net(c, bytes(all.begin() + cut, all.end()));
        ASSERT_EQ(mbgw_queue_len(), 2);
        EXPECT_EQ(on_bus(8), with_crc({0x05, 0x01, 0x00, 0x00, 0x00, 0x0A}));
        EXPECT_EQ(serial(c, with_crc({0x05, 0x01, 0x02, 0xFF, 0x03})), -1);
        EXPECT_EQ(rtest::read_upto(c.peer, 11, 5000), (bytes{0, 7, 0, 0, 0, 5, 0x05, 0x01, 0x02, 0xFF, 0x03}));
        EXPECT_EQ(on_bus(8), with_crc({0x05, 0x02, 0x00, 0x00, 0x00, 0x03}));
        EXPECT_EQ(serial(c, with_crc({0x05, 0x02, 0x01, 0x05})), -1);
        EXPECT_EQ(rtest::read_upto(c.peer, 10, 5000), (bytes{0, 8, 0, 0, 0, 4, 0x05, 0x02, 0x01, 0x05}));
        ASSERT_EQ(mbgw_queue_len(), 0);
    }
}

// A length field that cannot hold a unit id and function code (or exceeds a
// link read) loses the framing: the buffered stream is dropped, never indexed.
TEST_F(Gateway, ImpossibleLengthsAreRefused)
{
    client c = connect(0);
    for (bytes bad : {bytes{0, 1, 0, 0, 0, 0}, bytes{0, 1, 0, 0, 0, 1, 0x01}, bytes{0, 1, 0, 0, 0x07, 0xFB, 1, 3}}) {
        net(c, bad);
        EXPECT_EQ(mbgw_queue_len(), 0);
    }
    net(c, mbap(9, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(mbgw_queue_len(), 1);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(Gateway, ExceptionReplyAnswersItsRequest)
{
    client c = connect(0);
    net(c, mbap(0x1234, {0x11, 0x03, 0x10, 0x00, 0x00, 0x02}));
    on_bus(8);
    EXPECT_EQ(serial(c, with_crc({0x11, 0x83, 0x02})), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 9, 5000), (bytes{0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, 0x02}));
    EXPECT_EQ(mbgw_queue_len(), 0);
}

// Replies that do not answer the head request leave it waiting; the right
// reply afterwards still answers it.
TEST_F(Gateway, RepliesThatDoNotFitAreNotAnswers)
{
    client c = connect(0);
    net(c, mbap(0x0042, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    on_bus(8);
    const bytes good = {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD};
    bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    const struct {
        const char* what;
        bytes reply;
    } cases[] = {
        {"bad crc", bad_crc},
        {"other unit", with_crc({0x12, 0x03, 0x06, 1, 2, 3, 4, 5, 6})},
        {"other function", with_crc({0x11, 0x04, 0x06, 1, 2, 3, 4, 5, 6})},
        {"count for another quantity", with_crc({0x11, 0x03, 0x04, 1, 2, 3, 4})},
        {"exception of another function", with_crc({0x11, 0x84, 0x02})},
        {"cut short", bytes(good.begin(), good.begin() + 7)},
        {"remainder under four bytes", {0x11, 0x03, 0x06}},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(serial(c, k.reply), static_cast<int>(k.reply.size())) << k.what;
        EXPECT_EQ(mbgw_queue_len(), 1) << k.what;
    }
    EXPECT_TRUE(rtest::quiet(c.peer));
    EXPECT_EQ(serial(c, good), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 15, 5000).size(), 15u);
}

// A record holding a reply that does not fit and then the right one answers
// with the second; frames after the answer are dropped.
TEST_F(Gateway, RecordWithSeveralFrames)
{
    client c = connect(0);
    net(c, mbap(1, {0x01, 0x06, 0x00, 0x01, 0x00, 0x03}));
    on_bus(8);
    const bytes echo = with_crc({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
    EXPECT_EQ(serial(c, cat(cat(with_crc({0x02, 0x06, 0x00, 0x01, 0x00, 0x03}), echo), echo)), -1);
    EXPECT_EQ(rtest::read_upto(c.peer, 12, 5000), (bytes{0, 1, 0, 0, 0, 6, 0x01, 0x06, 0x00, 0x01, 0x00, 0x03}));
    EXPECT_TRUE(rtest::quiet(c.peer));
}

TEST_F(Gateway, SerialDataWithoutRequestIsDropped)
{
    client c = connect(0);
    const bytes reply = with_crc({0x01, 0x03, 0x02, 0, 1});
    EXPECT_EQ(serial(c, reply), static_cast<int>(reply.size()));
    EXPECT_TRUE(rtest::quiet(c.peer));
}

// No reply: the head expires 3 s after it went on the bus and the next one is
// sent; a request older than 10 s is dropped before it is ever sent.
TEST_F(Gateway, HeadExpiresAndOldRequestsAreDropped)
{
    client c = connect(0);
    for (uint16_t t = 1; t <= 5; ++t) net(c, mbap(t, {0x01, 0x03, 0x00, static_cast<uint8_t>(t), 0x00, 0x01}));
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}));

    clock_advance_ms(3000);
    EXPECT_EQ(MBGW_heartbeat(nullptr, c.link), 1);
    EXPECT_EQ(mbgw_queue_len(), 5);  // exactly at the limit it still waits
    EXPECT_TRUE(rtest::quiet(bus_));

    clock_advance_ms(1);
    EXPECT_EQ(MBGW_heartbeat(nullptr, c.link), 1);
    EXPECT_EQ(mbgw_queue_len(), 4);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01}));

    clock_advance_ms(3001);
    MBGW_heartbeat(nullptr, c.link);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x03, 0x00, 0x01}));
    clock_advance_ms(3001);
    MBGW_heartbeat(nullptr, c.link);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x04, 0x00, 0x01}));
    EXPECT_EQ(mbgw_queue_len(), 2);

    clock_advance_ms(1000);  // 10.003 s after queueing
    EXPECT_EQ(MBGW_heartbeat(nullptr, c.link), 1);
    EXPECT_EQ(mbgw_queue_len(), 0);
    EXPECT_EQ(MBGW_heartbeat(nullptr, c.link), 0);
    EXPECT_TRUE(rtest::quiet(bus_));
    EXPECT_TRUE(rtest::quiet(c.peer, 10));
}

TEST_F(Gateway, TwoClientsAreServedInArrivalOrder)
{
    client a = connect(0);
    client b = connect(1);
    net(b, mbap(0xB0, {0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));
    net(a, mbap(0xA0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(on_bus(8), with_crc({0x02, 0x03, 0x00, 0x00, 0x00, 0x01}));

    const bytes rb = with_crc({0x02, 0x03, 0x02, 0x0B, 0x0B});
    EXPECT_EQ(serial(a, rb), static_cast<int>(rb.size()));  // not a's request
    EXPECT_EQ(serial(b, rb), -1);
    EXPECT_EQ(rtest::read_upto(b.peer, 11, 5000), (bytes{0, 0xB0, 0, 0, 0, 5, 0x02, 0x03, 0x02, 0x0B, 0x0B}));
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(serial(a, with_crc({0x01, 0x03, 0x02, 0x0A, 0x0A})), -1);
    EXPECT_EQ(rtest::read_upto(a.peer, 11, 5000), (bytes{0, 0xA0, 0, 0, 0, 5, 0x01, 0x03, 0x02, 0x0A, 0x0A}));
    EXPECT_TRUE(rtest::quiet(b.peer, 10));
}

TEST_F(Gateway, StopRemovesOnlyThatClientsRequests)
{
    client a = connect(0);
    client b = connect(1);
    net(a, mbap(1, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    net(b, mbap(2, {0x01, 0x03, 0x00, 0x01, 0x00, 0x01}));
    net(a, mbap(3, {0x01, 0x03, 0x00, 0x02, 0x00, 0x01}));
    on_bus(8);
    MBGW_stop(a.link);
    EXPECT_EQ(a.link->priv, nullptr);
    EXPECT_EQ(mbgw_queue_len(), 1);
    // The late reply to a's request (same unit, function and count as b's)
    // must not answer b's request, which is not even on the bus yet.
    const bytes late = with_crc({0x01, 0x03, 0x02, 0x0A, 0x0A});
    EXPECT_EQ(serial(b, late), static_cast<int>(late.size()));
    EXPECT_EQ(mbgw_queue_len(), 1);
    EXPECT_TRUE(rtest::quiet(b.peer));
    // The next tick puts b's request on the bus.
    EXPECT_EQ(MBGW_heartbeat(nullptr, b.link), 1);
    EXPECT_EQ(on_bus(8), with_crc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01}));
    // A stopped link takes nothing.
    net(a, mbap(4, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(mbgw_queue_len(), 1);
}

TEST_F(Gateway, RestartReusesTheRecordAndForgetsAHalfRequest)
{
    client c = connect(0);
    net(c, {0x00, 0x01, 0x00, 0x00, 0x00});
    void* rec = c.link->priv;
    MBGW_start(c.link);  // reconnect of the slot without a stop
    EXPECT_EQ(c.link->priv, rec);
    net(c, mbap(2, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(mbgw_queue_len(), 1);
}

// A slot whose record another protocol left there (the server type changed
// between two runs) gets a record of the gateway's own; the other one is
// never written through.
TEST_F(Gateway, RecordOfAnotherProtocolIsNotReused)
{
    client c = connect(0);
    MBGW_stop(c.link);
    alignas(8) static uint8_t foreign[12] = {};
    c.link->priv = foreign;
    MBGW_start(c.link);
    ASSERT_NE(c.link->priv, static_cast<void*>(foreign));
    net(c, mbap(5, {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(mbgw_queue_len(), 1);
    for (uint8_t b : foreign) EXPECT_EQ(b, 0);
}

// The serial receive step completes a chunk as soon as it holds the whole
// reply to the request on the bus; everything else waits for the silence.
TEST_F(Gateway, WholeReplyToTheRequestOnTheBusIsKnownAtOnce)
{
    client c = connect(0);
    const bytes good = {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD};
    bytes bad_crc = good;
    bad_crc.back() ^= 0x01;
    auto whole = [](const bytes& b) { return mbgw_reply_whole(dtu_self(), b.data(), static_cast<int>(b.size())); };

    EXPECT_FALSE(whole(good)) << "no request queued";
    net(c, mbap(1, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    on_bus(8);
    const struct {
        const char* what;
        bytes data;
        bool whole;
    } cases[] = {
        {"the reply", good, true},
        {"the reply and stray bytes after it", cat(good, {0x00, 0xFF, 0x11}), true},
        {"one byte short", bytes(good.begin(), good.end() - 1), false},
        {"unit and function only", {0x11, 0x03}, false},
        {"bad crc", bad_crc, false},
        {"other unit", with_crc({0x12, 0x03, 0x06, 1, 2, 3, 4, 5, 6}), false},
        {"other function", with_crc({0x11, 0x04, 0x06, 1, 2, 3, 4, 5, 6}), false},
        {"count for another quantity", with_crc({0x11, 0x03, 0x04, 1, 2, 3, 4}), false},
        {"exception reply", with_crc({0x11, 0x83, 0x02}), false},
        {"garbage", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& k : cases) EXPECT_EQ(whole(k.data), k.whole) << k.what;
    EXPECT_EQ(serial(c, good), -1);
    EXPECT_FALSE(whole(good)) << "answered: nothing on the bus";

    // Known lengths only: write single register is, write multiple is not.
    net(c, mbap(2, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}));
    on_bus(8);
    EXPECT_TRUE(whole(with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03})));
    EXPECT_EQ(serial(c, with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03})), -1);
    net(c, mbap(3, {0x11, 0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x12, 0x34}));
    on_bus(11);
    EXPECT_FALSE(whole(with_crc({0x11, 0x10, 0x00, 0x01, 0x00, 0x01})));
    EXPECT_EQ(serial(c, with_crc({0x11, 0x10, 0x00, 0x01, 0x00, 0x01})), -1);

    // A head not yet written to the bus (its predecessor's client left)
    // has no reply coming.
    client d = connect(1);
    net(c, mbap(4, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    net(d, mbap(5, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    on_bus(8);
    MBGW_stop(c.link);
    EXPECT_FALSE(whole(good));
}

TEST_F(Gateway, ReceiveStepCompletesAWholeReplyWithoutWaitingForSilence)
{
    ASSERT_EQ(dtu_cache_alloc(), 0);
    dtu_serial& sp = dtu_self().serials[0];
    sp.mtu = 1024;
    sp.inval = 10;
    dtu_self().cfg.mode = 2;
    client c = connect(0);
    const bytes reply = {0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40, 0x49, 0xAD};
    const bytes answer = {0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40};
    // One receive step once the port has `n` more bytes; the clock stands still.
    auto step_after = [&](size_t n) {
        const uint32_t want = sp.ser_rx + static_cast<uint32_t>(n);
        for (int i = 0; i < 500 && sp.ser_rx < want; i++) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(sp.fd, &r);
            timeval tv{0, 10000};
            if (select(sp.fd + 1, &r, nullptr, nullptr, &tv) <= 0) FD_ZERO(&r);
            ASSERT_EQ(dtu_serial_receive_step(&r), 0);
        }
        ASSERT_EQ(sp.ser_rx, want);
    };
    const struct {
        const char* what;
        int server_type;
        bytes first, second;  // written one after the other
        bool at_once;         // complete without the silence
    } cases[] = {
        {"gateway: the reply in two pieces", 7, bytes(reply.begin(), reply.begin() + 5),
         bytes(reply.begin() + 5, reply.end()), true},
        {"gateway: the reply and stray bytes in one read", 7, cat(reply, {0x00, 0x13, 0x37}), {}, true},
        {"transparent server: the silence decides", 5, reply, {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        dtu_self().cfg.server_type = k.server_type;
        net(c, mbap(7, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
        on_bus(8);
        ASSERT_TRUE(rtest::write_all(bus_, k.first.data(), k.first.size()));
        step_after(k.first.size());
        if (!k.second.empty()) {
            EXPECT_TRUE(dtu_cache_empty()) << "half a reply waits";
            ASSERT_TRUE(rtest::write_all(bus_, k.second.data(), k.second.size()));
            step_after(k.second.size());
        }
        EXPECT_EQ(dtu_cache_empty(), !k.at_once);
        EXPECT_EQ(sp.rxlen == 0, k.at_once);
        if (!k.at_once) {
            clock_advance_ms(11);
            ASSERT_EQ(dtu_serial_receive_step(nullptr), 0);
        }
        dtu_cache_drain();
        EXPECT_EQ(rtest::read_upto(c.peer, answer.size(), 5000), answer);
        EXPECT_TRUE(rtest::quiet(c.peer)) << "answered once";
        EXPECT_EQ(mbgw_queue_len(), 0);
    }
    dtu_cache_free();
}

}  // namespace

// A client whose socket is full when its reply comes back still gets the
// reply, whole and after what it had not read yet; the bus goes on with the
// next request meanwhile.
TEST_F(Gateway, ReplyWaitsForAFullSocket)
{
    client c = connect(0);
    client d = connect(1);
    ASSERT_EQ(::fcntl(c.link->fd, F_SETFL, ::fcntl(c.link->fd, F_GETFL) | O_NONBLOCK), 0);
    const bytes filler(4096, 0x5A);
    size_t queued = 0;
    while (::send(c.link->fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) queued += filler.size();
    ASSERT_EQ(errno, EAGAIN);
    // Single bytes up to the very last one the socket takes.
    while (::send(c.link->fd, filler.data(), 1, MSG_DONTWAIT) > 0) ++queued;

    net(c, mbap(7, {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    net(d, mbap(8, {0x11, 0x06, 0x00, 0x01, 0x00, 0x03}));
    EXPECT_EQ(on_bus(8), with_crc({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}));
    EXPECT_EQ(serial(c, with_crc({0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40})), -1);
    EXPECT_TRUE(dtu_net_pending(c.link));
    EXPECT_EQ(on_bus(8), with_crc({0x11, 0x06, 0x00, 0x01, 0x00, 0x03}));  // the next request is on the bus

    // The client reads: the loop flushes the kept reply when the socket drains.
    EXPECT_EQ(rtest::read_upto(c.peer, queued, 5000).size(), queued);
    EXPECT_EQ(dtu_net_flush(c.link), 0);
    EXPECT_FALSE(dtu_net_pending(c.link));
    EXPECT_EQ(rtest::read_upto(c.peer, 15, 5000),
              (bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x11, 0x03, 0x06, 0xAE, 0x41, 0x56, 0x52, 0x43, 0x40}));
    EXPECT_GE(c.link->fd, 0);
}
