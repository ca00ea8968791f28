// HP over stream and datagram socket pairs: frames byte for byte, the three
// tries of a registration or heartbeat, the acknowledgement timer at every
// clock value, TCP frames cut out of the byte stream, and long records cut
// into chunks.
#include "protocols/hp.h"

#include "protocols/zrtcp_testkit.h"

namespace {

using zrkit::bytes;
using zrkit::cat;

const bytes kReg = {0x7B, 0x01, 0x00, 0x16, 0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0,
                    0xC0, 0xA8, 0x01, 0x02, 0x13, 0x88, 0x7B};
const bytes kId = {0x41, 0x42, 0x43, 0, 0, 0, 0, 0, 0, 0, 0};

// Centre frames.  UDP: '{' at 0 and 15, the length field free.  TCP: the
// length field is the frame length and the frame ends with '{'.
bytes udp_frame(uint8_t type, bytes data = {}, int field = 16)
{
    // The length goes high byte first, as zrf_be16 reads it.
    bytes f = cat({0x7B, type, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field)}, kId);
    f.push_back(0x7B);
    return cat(f, data);
}
bytes tcp_frame(uint8_t type, bytes data = {})
{
    // 16 is four header bytes, eleven id bytes and the closing mark, so one payload byte gives 17,
    // or 0x11.
    int len = static_cast<int>(data.size()) + 16;
    bytes f = cat({0x7B, type, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, kId);
    f = cat(f, data);
    f.push_back(0x7B);
    return f;
}

// The tests set link state by hand and step the clock and ticks themselves. The tcp flag must
// match the attached transport, or frame() builds frames that HP_net_recv rejects.
class Hp : public zrkit::LinkTest {
protected:
    bool tcp = false;
    void up(bool over_tcp)
    {
        tcp = over_tcp;
        attach(&HP_ops, over_tcp);
        start();
    }
    bytes frame(uint8_t type, bytes data = {}) { return tcp ? tcp_frame(type, data) : udp_frame(type, data); }
    void registered(bool over_tcp)
    {
        up(over_tcp);
        // Reading the registration here also empties the centre's end, so later checks see only
        // what follows.
        ASSERT_EQ(sent(), kReg);
        feed(frame(0x81));
        ASSERT_EQ(state(), PROTO_REG);
    }
    HP_priv* priv() { return priv_get<HP_priv>(link); }
};

TEST_F(Hp, RegistrationCarriesTheLocalPortAndDataFramesDependOnTheTransport)
{
    for (bool over_tcp : {false, true}) {
        SCOPED_TRACE(over_tcp ? "tcp" : "udp");
        relink();
        registered(over_tcp);
        EXPECT_TRUE(logged("(1)Reg\r\n"));
        EXPECT_TRUE(logged("(1)Reg Success\r\n"));
        EXPECT_EQ(offer({0x61, 0x62}), 2);
        // Over TCP the length covers the payload, 16 + 2 = 0x12, and the mark closes the frame.
        // Over UDP it stays 0x10 and the payload follows the mark.
        bytes want = over_tcp ? cat(cat({0x7B, 0x09, 0x00, 0x12}, kId), {0x61, 0x62, 0x7B})
                              : cat(cat({0x7B, 0x09, 0x00, 0x10}, kId), {0x7B, 0x61, 0x62});
        EXPECT_EQ(sent(), want);
        feed(frame(0x89, {0x31, 0x32, 0x33}));
        EXPECT_EQ(serial_out(), (bytes{0x31, 0x32, 0x33}));
    }
}

TEST_F(Hp, UnacknowledgedRegistrationIsTriedThreeTimesThenTheLinkIsReset)
{
    up(false);
    EXPECT_EQ(sent(), kReg);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        clock_advance_ms(9999);
        tick();
        EXPECT_TRUE(datagrams().empty());
        clock_advance_ms(1);
        tick();  // timeout: back to state 1
        EXPECT_TRUE(logged("(1)Reg TIMEOUT " + std::to_string(attempt) + "\r\n"));
        EXPECT_TRUE(datagrams().empty());
        // HP_UNREG sends without looking at the clock; that send stamps the time again, so each
        // attempt gets a full 10 s.
        clock_advance_ms(1000);
        tick();  // the registration goes out again on the next tick
        EXPECT_EQ(sent(), kReg);
    }
    // The third timeout raises retries to 3, which is no longer below HP_MAX_RETRIES, so the link
    // is reset instead of going back to HP_UNREG.
    clock_advance_ms(10000);
    tick();
    EXPECT_TRUE(logged("(1)Reg TIMEOUT 3\r\n"));
    EXPECT_TRUE(logged("(1)Reset\r\n"));
    EXPECT_LT(link->fd, 0);
}

TEST_F(Hp, AcknowledgementClearsTheTimeoutsInARow)
{
    // With interval 0 a heartbeat is due on the first tick after registration.
    link->heart_interval = 0;
    registered(false);
    for (int i = 0; i < 2; ++i) {
        tick();  // heartbeat
        EXPECT_EQ(sent(), kReg);
        clock_advance_ms(10000);
        tick();  // timeout, heartbeat due at once
        clock_advance_ms(1000);
    }
    EXPECT_TRUE(logged("(1)Heart TIMEOUT 2\r\n"));
    // Retries stands at 2 here, so one more timeout would reset the link; the acknowledgement must
    // arrive while the state is HP_HEART_WAIT to clear the count.
    tick();
    EXPECT_EQ(sent(), kReg);
    feed(frame(0x81));
    EXPECT_TRUE(logged("HP_net_recv"));
    EXPECT_EQ(priv()->retries, 0);
    tick();
    sent();
    // Had the count survived the acknowledgement, this timeout would be the third and close the
    // link.
    clock_advance_ms(10000);
    tick();
    EXPECT_TRUE(logged("(1)Heart TIMEOUT 1\r\n"));
    EXPECT_GE(link->fd, 0);
}

TEST_F(Hp, HeartbeatTimeoutSendsTheNextHeartbeatAtOnceWhateverTheInterval)
{
    // The hour-long interval proves that the heartbeat after the timeout comes from stamp_zeroed
    // and not from elapsed time.
    link->heart_interval = 3600;
    registered(false);
    clock_advance_ms(3600 * 1000);
    tick();
    EXPECT_EQ(sent(), kReg);
    EXPECT_TRUE(logged("HP_heartbeat"));
    // The first tick after the 10 s only moves the state back to HP_REGISTERED; the second one
    // sends.
    clock_advance_ms(10000);
    tick();
    EXPECT_TRUE(datagrams().empty());
    tick();
    EXPECT_EQ(sent(), kReg);
}

// A stamp "zeroed" by a timeout must expire both timers at any clock value:
// the millisecond clock wraps every 49.7 days, and half of that time a zero
// stamp would lie in the future of a signed comparison.
TEST_F(Hp, TimersOfAZeroedStampExpireAtEveryClockValue)
{
    // The 60 s wait carries 0x7FFFF000 over the sign bit and 0xFFFFF000 through the wrap to zero;
    // the other two values lie just above zero and just inside the upper half.
    for (uint32_t now_ms : {0x00000100u, 0x7FFFF000u, 0x80000100u, 0xFFFFF000u}) {
        SCOPED_TRACE(now_ms);
        relink();
        clock_to_ms(now_ms);
        link->heart_interval = 60;
        registered(false);
        clock_advance_ms(60000);
        tick();
        EXPECT_EQ(sent(), kReg);  // heartbeat
        clock_advance_ms(10000);
        tick();  // Heart TIMEOUT 1: heartbeat due at once
        int fd = link->fd;
        // A failed send returns before stamp_now, so stamp_zeroed stays set while the state still
        // moves to HP_HEART_WAIT. The next tick therefore times out without the clock moving.
        link->fd = -1;  // its send fails: treated as sent and not acknowledged
        tick();
        EXPECT_TRUE(logged("(1)Heart send err\r\n"));
        link->fd = fd;
        tick();
        EXPECT_EQ(priv()->retries, 2);  // Heart TIMEOUT 2 at once
        tick();
        EXPECT_EQ(sent(), kReg);
    }
}

TEST_F(Hp, DataPostponesTheHeartbeatOnlyOverTcp)
{
    for (bool over_tcp : {false, true}) {
        SCOPED_TRACE(over_tcp ? "tcp" : "udp");
        relink();
        link->heart_interval = 30;
        registered(over_tcp);
        // Over TCP the data sent at 20 s restarts the interval, so at 30 s only 10 s have passed.
        // Over UDP the stamp still dates from the registration and the heartbeat is due.
        clock_advance_ms(20000);
        offer({0x41});
        sent();
        clock_advance_ms(10000);
        tick();
        EXPECT_EQ(sent() == kReg, !over_tcp);
        if (!over_tcp) continue;
        feed(frame(0x89, {0x42}));  // centre data postpones it too
        clock_advance_ms(29999);
        tick();
        EXPECT_TRUE(sent().empty());
        clock_advance_ms(1);
        tick();
        EXPECT_EQ(sent(), kReg);
    }
}

TEST_F(Hp, CommandsFromTheCentre)
{
    registered(false);
    // The connection stays open but the state falls to HP_UNREG, so data is dropped in both
    // directions until the next acknowledgement.
    feed(frame(0x83));  // register again, on the same connection
    EXPECT_TRUE(logged("(1)UnReg\r\n"));
    EXPECT_EQ(state(), PROTO_UNREG);
    feed(frame(0x89, {0x41}));
    EXPECT_TRUE(serial_out().empty());
    EXPECT_EQ(offer({0x41}), 0);
    tick();
    EXPECT_EQ(sent(), kReg);
    feed(frame(0x81));
    EXPECT_EQ(state(), PROTO_REG);
    // The count stays at 2, one for each registration, because an acknowledgement in HP_REGISTERED
    // matches neither waiting state.
    feed(frame(0x81));  // in state 4: nothing
    EXPECT_EQ(log_count("Reg Success"), 2u);
    feed(frame(0x82));
    EXPECT_TRUE(logged("(1)Reset\r\n"));
    EXPECT_LT(link->fd, 0);
    EXPECT_EQ(state(), PROTO_REG);  // the state stays until the next start
}

TEST_F(Hp, UdpFramesNeedTheirMarksButNotTheLengthField)
{
    registered(false);
    feed(udp_frame(0x89, {0x41}, 0x7FFF));
    EXPECT_EQ(serial_out(), bytes{0x41});
    // The log prints hex: field 0x10 is the default 16 and 0x11 the 17 bytes received. The short
    // case is all marks, so only the length check, made before byte 15 is read, can reject it.
    struct {
        const char* name;
        bytes frame;
        const char* log;
    } cases[] = {
        {"no mark at 15", [] { bytes f = udp_frame(0x89, {1}); f[15] = 0; return f; }(),
         "(1)Wrong pkt [10, 11, 7b, 0]\r\n"},
        {"no mark at 0", [] { bytes f = udp_frame(0x89, {1}); f[0] = 0x7A; return f; }(),
         "(1)Wrong pkt [10, 11, 7a, 7b]\r\n"},
        {"short", bytes(15, 0x7B), "(1)Wrong pkt len 15\r\n"},
        {"other id", [] { bytes f = udp_frame(0x89, {1}); f[5] = 'X'; return f; }(), "(1)Wrong id want ABC but AXC\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.frame);
        EXPECT_TRUE(serial_out().empty());
        EXPECT_TRUE(logged(c.log)) << root.messages();
    }
}

TEST_F(Hp, UdpAcknowledgementWithoutItsSecondMarkIsDropped)
{
    up(false);
    sent();
    bytes ack = udp_frame(0x81);
    ack[15] = 0x00;
    // The rejected frame leaves the state in HP_REG_WAIT, so a well-formed acknowledgement can
    // still complete the registration.
    feed(ack);
    EXPECT_TRUE(logged("(1)Wrong pkt [10, 10, 7b, 0]\r\n")) << root.messages();
    EXPECT_EQ(state(), PROTO_UNREG);
    feed(udp_frame(0x81, {}, 0));  // the length field plays no part
    EXPECT_EQ(state(), PROTO_REG);
}

TEST_F(Hp, TcpFramesAreCutFromTheStreamWhereverReadsEnd)
{
    registered(true);
    // The middle payload consists of marks, which shows that a frame's end comes from its length,
    // here 19, and not from a search for '{'.
    bytes stream = cat(cat(tcp_frame(0x89, {0x41, 0x42}), tcp_frame(0x89, {0x7B, 0x7B, 0x7B})),
                       tcp_frame(0x89, {0x43}));
    bytes want = {0x41, 0x42, 0x7B, 0x7B, 0x7B, 0x43};
    // Every split point, and the whole stream in one read.
    for (size_t cut = 1; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // A first part under four bytes waits in rx before its length is read. Each round leaves
        // rx empty, so the next can reuse the link.
        feed(bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        if (cut < stream.size()) feed(bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        EXPECT_EQ(serial_out(), want);
    }
    // Byte by byte.
    for (uint8_t b : stream) feed({b});
    EXPECT_EQ(serial_out(), want);
    EXPECT_FALSE(logged("Wrong pkt"));
}

TEST_F(Hp, TcpStreamRecoversFromBadFrames)
{
    registered(true);
    // Each junk run is followed by a 17-byte good frame, so garbage logs 3 + 17 = 0x14 bytes and
    // the unclosed frame 17 + 17 = 0x22. Length 0x8000 is read as signed, hence -32768. Junk holds
    // no second '{', so one resync lands on the good frame.
    struct {
        const char* name;
        bytes junk;
        const char* log;
    } cases[] = {
        {"garbage", {0x00, 0x01, 0x02}, "(1)Wrong pkt [0, 14, 0, 0]\r\n"},
        {"length below a header", {0x7B, 0x89, 0x00, 0x05, 0x00}, "(1)Wrong pkt len 5\r\n"},
        {"negative length", {0x7B, 0x89, 0x80, 0x00}, "(1)Wrong pkt len -32768\r\n"},
        {"length past any frame", {0x7B, 0x89, 0x10, 0x00}, "(1)Wrong pkt [1000, "},
        {"no closing mark", [] { bytes f = tcp_frame(0x89, {1}); f.back() = 0x7C; return f; }(),
         "(1)Wrong pkt [11, 22, 7b, 7c]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed(cat(c.junk, tcp_frame(0x89, {0x55})));
        EXPECT_EQ(serial_out(), bytes{0x55});
        EXPECT_TRUE(logged(c.log)) << root.messages();
    }
    // The reset closes the link inside handle_frame; tcp_frames then stops and empties rx, so no
    // stale bytes reach a later connection.
    feed(cat(tcp_frame(0x89, {0x01}), tcp_frame(0x82)));  // reset in the middle of a read
    EXPECT_EQ(serial_out(), bytes{0x01});
    EXPECT_LT(link->fd, 0);
    EXPECT_EQ(priv()->rx_len, 0);
}

TEST_F(Hp, LongRecordsAreCutIntoChunks)
{
    for (bool over_tcp : {false, true}) {
        SCOPED_TRACE(over_tcp ? "tcp" : "udp");
        relink();
        registered(over_tcp);
        bytes record(5000);
        // The pattern repeats every 256 bytes and 2032 is not a multiple of that, so swapped
        // chunks would not match.
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(offer(record), 5000);
        // TCP may join the frames, so all 5000 + 48 bytes are awaited and split by length below.
        // Over UDP each receive yields one datagram.
        bytes got = rtest::read_upto(centre, over_tcp ? 5000 + 3 * 16 : 1, 5000);
        std::vector<bytes> frames;
        if (over_tcp) {
            for (size_t at = 0; at + 4 <= got.size();) {
                size_t len = (got[at + 2] << 8) | got[at + 3];
                frames.emplace_back(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + len));
                at += len;
            }
        } else {
            frames.push_back(got);
            for (bytes& d : datagrams()) frames.push_back(d);
        }
        ASSERT_EQ(frames.size(), 3u);
        bytes data;
        // 2032 payload bytes and 16 of framing make a 2048-byte frame; the last chunk is 5000 -
        // 4064 = 936.
        const size_t sizes[] = {2032, 2032, 936};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].size(), sizes[i] + 16);
            size_t from = over_tcp ? 15 : 16;
            data.insert(data.end(), frames[i].begin() + static_cast<long>(from),
                        frames[i].begin() + static_cast<long>(from + sizes[i]));
        }
        EXPECT_EQ(data, record);
    }
}

TEST_F(Hp, ChunkingStopsAtTheFirstFailedSend)
{
    registered(false);
    // Fill the datagram path, then make room for exactly one more frame.
    bytes filler(2048, 0);
    while (::send(link->fd, filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    bytes buf(4096);
    ASSERT_EQ(::recv(centre, buf.data(), buf.size(), 0), 2048);
    EXPECT_EQ(offer(bytes(5000, 0x11)), 2032);
    EXPECT_TRUE(logged("(1)write net error"));
}

TEST_F(Hp, WithoutRecordNothingIsDone)
{
    // Without start() there is no HP_priv, so each handler must cope with a null record; a tick
    // returns 0 here instead of 1.
    attach(&HP_ops, true);
    EXPECT_EQ(tick(), 0);
    EXPECT_EQ(offer({1}), 0);
    feed(tcp_frame(0x89, {1}));
    EXPECT_TRUE(serial_out().empty());
    EXPECT_TRUE(logged("(1)heart pri null\r\n"));
    EXPECT_TRUE(logged("(1)netrecv pri null\r\n"));
    EXPECT_EQ(state(), PROTO_UNREG);
}

TEST_F(Hp, AcknowledgementBeforeTheRegistrationWentOutChangesNothing)
{
    attach(&HP_ops, false, "ABC", "192.168.1.2");
    int fd = link->fd;
    link->fd = -1;  // the registration cannot be sent: state 1
    start();
    EXPECT_TRUE(logged("(1)Reg send err\r\n"));
    // Over UDP HP_net_recv does not look at link->fd, so the frame is handled even now; in
    // HP_UNREG the acknowledgement matches no waiting state.
    feed(udp_frame(0x81));
    EXPECT_EQ(state(), PROTO_UNREG);
    EXPECT_FALSE(logged("Success"));
    link->fd = fd;
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), kReg);
    feed(udp_frame(0x81));
    EXPECT_EQ(state(), PROTO_REG);
    EXPECT_EQ(priv()->retries, 0);
}

}  // namespace
