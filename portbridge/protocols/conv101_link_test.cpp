// The converter's frames and link layers: fixed FT1.2 frames, U- and
// S-format APDUs, the answers of both sides, the settings, and frames that
// serial records and TCP reads cut apart or join.
#include "common/platform/clock.h"
#include "protocols/conv101_testkit.h"

#include <functional>
#include <vector>
#include "protocols/proto_common.h"

namespace {

using namespace conv101_kit;

TEST(Conv101Sum, ModuloTwoFiftySix)
{
    const uint8_t a[] = {0x01, 0x02, 0x03};
    const uint8_t b[] = {0x80, 0x80};
    EXPECT_EQ(ft12_sum(a, 3), 0x06);
    EXPECT_EQ(ft12_sum(b, 2), 0x00);
}

TEST_F(Conv101, FixedFramesForEachAddressLength)
{
    struct {
        int addlen, lkaddr, prm, fc, dir;
        const char* frame;
    } cases[] = {
        {2, 1, 0, 0, 0, "10 00 01 00 01 16"},
        {2, 1, 0, 0, 1, "10 80 01 00 81 16"},
        {2, 1, 0, 11, 0, "10 0B 01 00 0C 16"},
        {2, 1, 1, 0, 0, "10 40 01 00 41 16"},
        {2, 1, 1, 9, 0, "10 49 01 00 4A 16"},
        {1, 0x1234, 1, 9, 0, "10 49 34 7D 16"},
        {0, 0x1234, 1, 9, 0, "10 49 49 16"},
        {2, 0x1234, 1, 9, 0, "10 49 34 12 8F 16"},
    };
    for (const auto& c : cases) {
        CONV101_params.addlen = c.addlen;
        CONV101_params.lkaddr = c.lkaddr;
        CONV101_send_fixed(nullptr, link, c.prm, c.fc, c.dir);
        EXPECT_EQ(serial_out(), c.frame) << "addlen " << c.addlen;
    }
}

TEST_F(Conv101, UAndSFrames)
{
    struct {
        uint32_t nr;
        const char* frame;
    } s_cases[] = {
        {0, "68 04 01 00 00 00"},
        {300, "68 04 01 00 58 02"},
        {32767, "68 04 01 00 FE FF"},
        {32768, "68 04 01 00 00 00"},
        {0x12345678u, "68 04 01 00 F0 AC"},
    };
    for (const auto& c : s_cases) {
        CONV101_recv_seq = c.nr;
        CONV101_send_s(link);
        EXPECT_EQ(net_out(), c.frame) << c.nr;
    }
    CONV101_send_u(link, 0, 1);
    EXPECT_EQ(net_out(), "68 04 07 00 00 00");
    CONV101_send_u(link, 1, 2);
    EXPECT_EQ(net_out(), "68 04 23 00 00 00");
    CONV101_send_u(link, 2, 2);
    EXPECT_EQ(net_out(), "68 04 83 00 00 00");
}

// The exchanges of both link layers: what comes in on one side and what goes
// out at once on each side.
TEST_F(Conv101, LinkLayerAnswers)
{
    struct {
        bool from_net;
        const char* in;
        const char* to_ser;
        const char* to_net;
    } cases[] = {
        // from the device
        {false, "10 40 01 00 41 16", "10 00 01 00 01 16", "68 04 07 00 00 00"},  // reset of remote link
        {false, "10 49 01 00 4A 16", "10 0B 01 00 0C 16", ""},                   // request status
        {false, "10 0B 01 00 0C 16", "10 40 01 00 41 16", ""},                   // status of link
        {false, "10 00 01 00 01 16", "", "68 04 01 00 00 00"},                   // ACK
        {false, "10 01 01 00 02 16", "", ""},                                    // NACK
        {false, "10 43 01 00 44 16", "", ""},                                    // PRM 1, FC 3
        {false, "10 42 01 00 43 16", "10 00 01 00 01 16", ""},                   // test function of link
        {false, "10 72 01 00 73 16", "10 00 01 00 01 16", ""},                   // the same, FCB 1 FCV 1
        {false, "10 49 07 00 50 16", "10 0B 01 00 0C 16", ""},                   // other link address
        {false, "00 11 10 49 01 00 4A 16", "10 0B 01 00 0C 16", ""},             // garbage first
        {false, "10 49 01 00 4B 16", "", ""},                                    // wrong sum
        {false, "10 49 01 00 4A 16 10 00 01 00 01 16", "10 0B 01 00 0C 16", "68 04 01 00 00 00"},
        // from the network
        {true, "68 04 07 00 00 00", "10 49 01 00 4A 16", "68 04 0B 00 00 00"},  // STARTDT act
        {true, "68 04 0B 00 00 00", "", ""},                                    // STARTDT con
        {true, "68 04 13 00 00 00", "", "68 04 23 00 00 00"},                   // STOPDT act
        {true, "68 04 23 00 00 00", "", ""},                                    // STOPDT con
        {true, "68 04 43 00 00 00", "", "68 04 83 00 00 00"},                   // TESTFR act
        {true, "68 04 83 00 00 00", "", ""},                                    // TESTFR con
        {true, "68 04 01 00 06 00", "10 00 01 00 01 16", ""},                   // S-format
        {true, "68 04 01 00 01 00", "", ""},                                    // fits no format
        {true, "00 FF 68 04 43 00 00 00", "", "68 04 83 00 00 00"},
        {true, "68 02 43 00 68 04 43 00 00 00", "", "68 04 83 00 00 00"},  // no control field
    };
    for (const auto& c : cases) {
        if (c.from_net)
            net_in(hex(c.in));
        else
            serial_in(hex(c.in));
        EXPECT_EQ(serial_out(), c.to_ser) << c.in;
        EXPECT_EQ(net_out(), c.to_net) << c.in;
    }
    EXPECT_TRUE(logged("crc err (4a)-(4b)"));
    EXPECT_EQ(CONV101_recv_seq, 0u);
}

// Frames the finders reject: each is logged with its own message and gets
// no answer on either side.
TEST_F(Conv101, RejectedFramesAreLoggedAndUnanswered)
{
    struct {
        bool from_net;
        const char* in;
        const char* log;
    } cases[] = {
        {false, "68 0C 0D 68 53 01 00 64 01 07 00 01 00 00 00 14 D5 16", "unequal len 12, 13"},
        {false, "68 0C 0C 68 53 01 00 64 01 07 00 01 00 00 00 14 D5 17", "invalid end char"},
        {false, "68 0C 0C 68 53 01 00 64 01 07 00 01 00 00 00 14 D6 16", "crc err (d5)-(d6)"},
        {false, "16 00", "invalid len (2)"},
        {false, "68 0C 0C 68 53 01", "invalid len 18, 6"},  // the rest never comes
        {true, "00", "invalid len (1)"},
        {true, "68 02 43 00", "invalid len 4, 4"},  // no whole control field
    };
    for (const auto& c : cases) {
        CONV101_start(link);  // no start of a frame carried from the last case
        std::FILE* f = std::fopen(root.path("/var/log/messages").c_str(), "w");
        if (f) std::fclose(f);
        if (c.from_net)
            net_in(hex(c.in));
        else
            serial_in(hex(c.in));
        EXPECT_EQ(serial_out(), "") << c.in;
        EXPECT_EQ(net_out(), "") << c.in;
        EXPECT_TRUE(logged(c.log)) << c.in << "\n" << root.messages();
    }
}

TEST_F(Conv101, QuietWithoutDumpAndDumpsWhatItSends)
{
    serial_in(hex("10 49 01 00 4A 16"));
    EXPECT_EQ(serial_out(), "10 0B 01 00 0C 16");
    EXPECT_EQ(root.messages(), "");

    dtu_self().showpkt = 1;
    serial_in(hex("10 40 01 00 41 16"));
    dtu_self().showpkt = 0;
    const std::string log = root.messages();
    size_t ser = log.find("snd to ser"), net = log.find("snd to net");
    ASSERT_NE(ser, std::string::npos) << log;
    ASSERT_NE(net, std::string::npos) << log;
    EXPECT_LT(ser, net);
}

// STOPDT is confirmed but stops nothing: later I-format APDUs are still
// converted, and the station's acknowledgements still reach the master.
TEST_F(Conv101, StopdtConfirmedAndDataKeepsFlowing)
{
    net_in(hex("68 04 13 00 00 00"));
    EXPECT_EQ(net_out(), "68 04 23 00 00 00");
    net_in(hex("68 0E 02 00 04 00 2D 01 06 00 01 00 01 60 00 81"));
    EXPECT_EQ(serial_out(), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 01 60 81 5B 16");
    serial_in(hex("10 00 01 00 01 16"));
    EXPECT_EQ(net_out(), "68 04 01 00 02 00");
    net_in(hex("68 04 43 00 00 00"));
    EXPECT_EQ(net_out(), "68 04 83 00 00 00");
}

TEST_F(Conv101, LongestApduAndTwoInOneRead)
{
    bytes big = hex("68 F9 43 00 00 00");
    big.resize(255, 0x55);
    net_in(big);
    EXPECT_EQ(net_out(), "68 04 83 00 00 00");

    const bytes one = hex("68 0E 02 00 04 00 2D 01 06 00 01 00 01 60 00 81");
    bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    net_in(two);
    EXPECT_EQ(CONV101_recv_seq, 2u);
    const std::string frame = "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 01 60 81 5B 16";
    EXPECT_EQ(serial_out(), frame + " " + frame);
}

// A TCP stream may cut an APDU anywhere; each cut gives the same result as
// the whole APDU, and bytes inside the APDU that look like a frame start are
// never taken for one.
TEST_F(Conv101, ApduCutAnywhereIsHandledWhole)
{
    // The single command's address 68 02 00 looks like a short APDU head.
    const bytes cmd = hex("68 0E 02 00 04 00 2D 01 06 00 01 00 68 02 00 81");
    const bytes testfr = hex("68 04 43 00 00 00");
    bytes stream = cmd;
    stream.insert(stream.end(), testfr.begin(), testfr.end());
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        CONV101_recv_seq = 0;
        net_in(bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
        net_in(bytes(stream.begin() + static_cast<long>(cut), stream.end()));
        EXPECT_EQ(serial_out(), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 68 02 81 64 16") << "cut " << cut;
        EXPECT_EQ(net_out(), "68 04 83 00 00 00") << "cut " << cut;
    }
    // Byte by byte.
    CONV101_recv_seq = 0;
    for (uint8_t b : stream) net_in(bytes{b});
    EXPECT_EQ(serial_out(), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 68 02 81 64 16");
    EXPECT_EQ(net_out(), "68 04 83 00 00 00");
}

// A serial record that ends inside a frame carries its start to the next
// record of the same link.
TEST_F(Conv101, SerialFrameCutAcrossRecords)
{
    const bytes spont = hex("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16");
    const bytes reset = hex("10 40 01 00 41 16");
    const std::string i_frame = "68 12 00 00 00 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00";
    for (const bytes* frame : {&spont, &reset}) {
        for (size_t cut = 1; cut < frame->size(); ++cut) {
            CONV101_send_seq = 0;
            serial_in(bytes(frame->begin(), frame->begin() + static_cast<long>(cut)));
            serial_in(bytes(frame->begin() + static_cast<long>(cut), frame->end()));
            if (frame == &spont) {
                EXPECT_EQ(serial_out(), "10 00 01 00 01 16") << "cut " << cut;
                EXPECT_EQ(net_out(), i_frame) << "cut " << cut;
            } else {
                EXPECT_EQ(serial_out(), "10 00 01 00 01 16") << "cut " << cut;
                EXPECT_EQ(net_out(), "68 04 07 00 00 00") << "cut " << cut;
            }
        }
    }
    // Line noise that only looks like the head of a frame does not hold back
    // the next record's frames.
    serial_in(hex("33 68 FF FF 68 01"));
    serial_in(hex("10 49 01 00 4A 16"));
    EXPECT_EQ(serial_out(), "10 0B 01 00 0C 16");
    serial_in(hex("10 49 01 00 4A 16"));
    EXPECT_EQ(serial_out(), "10 0B 01 00 0C 16");
}

// A single command with the given N(S), N(R) 0.
bytes command(uint32_t ns)
{
    bytes b = hex("68 0E 00 00 00 00 2D 01 06 00 01 00 01 60 00 81");
    b[2] = static_cast<uint8_t>(ns << 1);
    b[3] = static_cast<uint8_t>(ns >> 7);
    return b;
}

// A controlling station of IEC 60870-5-104 as far as an idle connection
// and its commands need it: STARTDT act when the connection opens, TESTFR
// act after t3 without a received frame, at most k I-format APDUs not yet
// acknowledged, and the connection closed when a confirmation or an
// acknowledgement is not in within t1.  Times in milliseconds of the
// hand-driven clock.
struct master104 {
    uint32_t t1 = 15000, t3 = 20000, k = 12;
    uint32_t last_rx = 0;
    uint32_t pending_since = 0;
    uint8_t pending = 0;  // the U function awaiting its confirmation (0: none)
    bool started = false, closed = false;
    int testfr_cons = 0;
    uint32_t ns = 0, acked = 0;     // I-format APDUs sent, and acknowledged by the peer's N(R)
    std::vector<uint32_t> sent_at;  // send times of those not yet acknowledged
    int window_full = 0;            // commands held back by k
    bytes stream;

    bytes send_command(uint32_t now)
    {
        if (ns - acked >= k) {
            ++window_full;
            return {};
        }
        sent_at.push_back(now);
        return command(ns++);
    }

    // Bytes from the converter; returns what to send back.
    bytes receive(const bytes& in, uint32_t now)
    {
        bytes out;
        stream.insert(stream.end(), in.begin(), in.end());
        size_t p = 0;
        while (stream.size() - p >= 2) {
            if (stream[p] != 0x68) {
                closed = true;  // not an APDU: a real master drops the link
                return out;
            }
            const size_t n = stream[p + 1] + 2u;
            if (stream.size() - p < n) break;
            const uint8_t c = stream[p + 2];
            last_rx = now;
            if ((c & 3) != 3 && n >= 6) {  // S or I format: N(R) acknowledges
                const uint32_t nr = static_cast<uint32_t>(stream[p + 4] | stream[p + 5] << 8) >> 1;
                if (nr > acked && nr <= ns) {
                    sent_at.erase(sent_at.begin(), sent_at.begin() + (nr - acked));
                    acked = nr;
                }
            }
            if ((c & 3) == 3) {
                // The confirmation has the bit above its activation's.
                if (pending && (c & 0xFC) == static_cast<uint8_t>(pending << 1)) {
                    if (pending == 0x04) started = true;
                    if (pending == 0x40) ++testfr_cons;
                    pending = 0;
                }
            }
            p += n;
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(p));
        return out;
    }
    bytes send_u(uint8_t act, uint32_t now)
    {
        pending = act;
        pending_since = now;
        return bytes{0x68, 0x04, static_cast<uint8_t>(act | 0x03), 0, 0, 0};
    }
    bytes tick(uint32_t now)
    {
        if (closed) return {};
        if ((pending && now - pending_since >= t1) || (!sent_at.empty() && now - sent_at.front() >= t1)) {
            closed = true;
            return {};
        }
        if (!pending && now - last_rx >= t3) return send_u(0x40, now);
        return {};
    }
};

// A balanced IEC 60870-5-101 station (fixed frames, link address 1 of two
// octets): it answers the converter's link requests and, while its link is
// idle, sends the test function of link every 5 s; an answer not in within
// 1 s fails its link, which it then resets.
struct station101 {
    uint32_t test_every = 5000, timeout = 1000;
    uint32_t last_test = 0;
    bool awaiting = false, fcb = false;
    int tests_confirmed = 0, failures = 0;

    static bytes fixed(uint8_t c) { return bytes{0x10, c, 0x01, 0x00, static_cast<uint8_t>(c + 1), 0x16}; }

    bytes receive(const bytes& in)
    {
        bytes out;
        for (size_t p = 0; p + 6 <= in.size();) {
            if (in[p] != 0x10 || in[p + 5] != 0x16 || in[p + 4] != static_cast<uint8_t>(in[p + 1] + 1)) {
                ++p;
                continue;
            }
            const uint8_t c = in[p + 1];
            const int fc = c & 0x0F;
            if (c & 0x40) {
                if (fc == 9) out = cat(out, fixed(0x0B));  // request status -> status of link
                if (fc == 0) out = cat(out, fixed(0x00));  // reset -> ACK
            } else if (fc == 0 && awaiting) {
                awaiting = false;
                ++tests_confirmed;
            }
            p += 6;
        }
        return out;
    }
    bytes tick(uint32_t now)
    {
        if (awaiting && now - last_test >= timeout) {
            awaiting = false;
            ++failures;
            return fixed(0x40);  // reset of remote link
        }
        if (!awaiting && now - last_test >= test_every) {
            last_test = now;
            awaiting = true;
            fcb = !fcb;
            return fixed(static_cast<uint8_t>(0x52 | (fcb ? 0x20 : 0)));
        }
        return {};
    }
    static bytes cat(bytes a, const bytes& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// A minute of the hand-driven clock in 100 ms steps between a master and a
// station through the converter, run as the loop runs it (the link's tick
// on every pass); `commands` adds the master's own frames at each step.
class Conv101Peers : public Conv101 {
protected:
    master104 m;
    station101 st;

    // The time after which the master closed, or 0 when it never did.
    uint32_t run_minute(const std::function<bytes(uint32_t now, uint32_t t0)>& commands)
    {
        clock_manual(true);
        const uint32_t t0 = clock_now_ms();
        m.last_rx = st.last_test = t0;
        net_in(m.send_u(0x04, t0));
        uint32_t closed_after = 0;
        for (uint32_t now = t0; now - t0 <= 60000 && !closed_after; now = clock_now_ms()) {
            bytes to_net = m.receive(rtest::drain(net_end), now);
            const bytes to_ser = st.receive(rtest::drain(ser_end));
            if (!to_ser.empty()) serial_in(to_ser);
            to_net = station101::cat(to_net, commands(now, t0));
            to_net = station101::cat(to_net, m.tick(now));
            if (!to_net.empty()) net_in(to_net);
            const bytes test = st.tick(now);
            if (!test.empty()) serial_in(test);
            CONV101_heartbeat(nullptr, link);
            if (m.closed) closed_after = now - t0;
            clock_advance_ms(100);
        }
        clock_manual(false);
        return closed_after;
    }
};

// A minute without data: the master's STARTDT act and its idle TESTFR acts
// are confirmed within its t1, and the station's link tests within its
// timeout, so neither side drops its link.
TEST_F(Conv101Peers, IdleMinuteKeepsBothLinksUp)
{
    EXPECT_EQ(run_minute([](uint32_t, uint32_t) { return bytes{}; }), 0u);
    EXPECT_TRUE(m.started);
    EXPECT_EQ(m.testfr_cons, 2);  // t3 after the last frame: at about 20 and 40 s
    EXPECT_EQ(st.failures, 0);
    EXPECT_GE(st.tests_confirmed, 11);  // every 5 s; the last answer is read after the minute
}

// A minute of commands that the station never answers: the converter's
// acknowledgements keep the master's window open and its t1 quiet: a
// command every 0.5 s for 40 s (more than k within t2: w is needed), then
// the last few (acknowledged after t2).
TEST_F(Conv101Peers, CommandsOnlyMinuteKeepsTheMaster)
{
    uint32_t next_cmd = 1000;
    EXPECT_EQ(run_minute([&](uint32_t now, uint32_t t0) {
                  if (now - t0 < next_cmd || now - t0 >= 40000) return bytes{};
                  next_cmd += 500;
                  return m.send_command(now);
              }),
              0u);
    EXPECT_EQ(m.window_full, 0);
    EXPECT_GE(m.ns, 78u);
    EXPECT_EQ(m.acked, m.ns);
}

// A second converter connection on the same device, as a second 104 master.
struct second_link {
    dtu_link* link = &dtu_self().links[1];
    int peer = -1;
    second_link()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        std::memset(static_cast<void*>(link), 0, sizeof *link);
        link->active = 1;
        link->link_no = 2;
        link->fd = sv[0];
        link->connecting_fd = -1;
        link->txq_last = -1;
        link->trans = &tcp_server_trans;
        link->proto = &CONV101_ops;
        peer = sv[1];
        CONV101_start(link);
    }
    ~second_link()
    {
        CONV101_stop(link);
        if (link->fd >= 0) ::close(link->fd);
        link->fd = -1;
        ::close(peer);
    }
    void net_in(const bytes& b) { CONV101_net_recv(nullptr, link, b.data(), static_cast<int>(b.size())); }
};

// Each connection counts its own APDUs: a start zeroes only its own pair,
// the S-format APDUs of two masters carry their own receive counts, and a
// frame from the device goes to each with that connection's N(S).
TEST_F(Conv101, EachConnectionHasItsOwnCounters)
{
    clock_manual(true);
    for (uint32_t i = 0; i < 3; ++i) net_in(command(i));
    {
        second_link b;
        EXPECT_EQ(CONV101_send_seq, 0u);
        EXPECT_EQ(CONV101_recv_seq, 0u);
        EXPECT_NE(b.link->priv, nullptr);
        b.net_in(command(0));
        serial_out();
        clock_advance_ms(CONV101_T2_MS);
        EXPECT_EQ(CONV101_heartbeat(nullptr, link), 0);
        EXPECT_EQ(CONV101_heartbeat(nullptr, b.link), 0);
        EXPECT_EQ(net_out(), "68 04 01 00 06 00");         // N(R) 3
        EXPECT_EQ(text(rtest::drain(b.peer)), "68 04 01 00 02 00");  // N(R) 1

        // A spontaneous frame from the device, to both masters.
        serial_in(hex("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16"));
        CONV101_serial_recv(nullptr, b.link, hex("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16").data(), 21);
        serial_in(hex("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16"));
        EXPECT_EQ(net_out(), "68 12 00 00 06 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00 "
                             "68 12 02 00 06 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00");
        EXPECT_EQ(text(rtest::drain(b.peer)), "68 12 00 00 02 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00");
    }
    clock_manual(false);
}

// A master whose commands bring nothing back still has them acknowledged:
// after w = 8 of them at once, and a shorter run after t2.
TEST_F(Conv101, ReceivedApdusAreAcknowledgedAfterWOrT2)
{
    clock_manual(true);
    for (uint32_t i = 0; i < 7; ++i) net_in(command(i));
    EXPECT_EQ(net_out(), "");
    net_in(command(7));
    EXPECT_EQ(net_out(), "68 04 01 00 10 00");  // N(R) 8
    net_in(command(8));
    clock_advance_ms(CONV101_T2_MS - 1);
    EXPECT_EQ(CONV101_heartbeat(nullptr, link), 1);  // waiting: the loop comes back soon
    EXPECT_EQ(net_out(), "");
    clock_advance_ms(1);
    EXPECT_EQ(CONV101_heartbeat(nullptr, link), 0);
    EXPECT_EQ(net_out(), "68 04 01 00 12 00");  // N(R) 9
    EXPECT_EQ(CONV101_heartbeat(nullptr, link), 0);
    EXPECT_EQ(net_out(), "");
    clock_manual(false);
}

TEST_F(Conv101, ForeignPrivateRecordIsNotTaken)
{
    dtu_link* second = &dtu_self().links[1];
    std::memset(static_cast<void*>(second), 0, sizeof *second);
    second->fd = -1;
    // Another protocol's record, smaller than ours, left by an earlier run.
    proto_priv* foreign = priv_take<proto_priv>(second);
    ASSERT_NE(foreign, nullptr);
    CONV101_start(second);
    EXPECT_NE(second->priv, nullptr);
    EXPECT_EQ(priv_get<proto_priv>(second), nullptr) << "the plain record was taken for a converter one";
    CONV101_stop(second);
    EXPECT_EQ(second->priv, nullptr);
}

TEST_F(Conv101, SettingsLoadedAtFirstStartAndChecked)
{
    struct {
        const char* addlen;
        const char* rsn101;
        const char* ifo104;
        int want_addlen, want_rsn101, want_ifo104;
        bool warned;
    } cases[] = {
        {"1", "1", "2", 1, 1, 2, false},
        {"", "2", "3", 0, 2, 3, false},  // missing address length: no address field
        {"-1", "2", "3", 2, 2, 3, true},
        {"3", "0", "4", 2, 2, 3, true},
        {"99999999999", "junk", "-2147483648", 2, 2, 3, true},
    };
    for (const auto& c : cases) {
        root.nvram_set("dtu_addlen_101", c.addlen);
        root.nvram_set("dtu_rsnlen_101", c.rsn101);
        root.nvram_set("dtu_ifolen_104", c.ifo104);
        root.nvram_set("dtu_lkaddr_101", "4660");
        for (const char* key : {"dtu_publen_101", "dtu_ifolen_101", "dtu_rsnlen_104", "dtu_publen_104"})
            root.nvram_set(key, "2");
        CONV101_params.reload = 1;
        CONV101_start(link);
        EXPECT_EQ(CONV101_params.reload, 0);
        EXPECT_EQ(CONV101_params.addlen, c.want_addlen) << c.addlen;
        EXPECT_EQ(CONV101_params.rsnlen_101, c.want_rsn101) << c.rsn101;
        EXPECT_EQ(CONV101_params.ifolen_104, c.want_ifo104) << c.ifo104;
        EXPECT_EQ(CONV101_params.lkaddr, 4660);
        EXPECT_EQ(logged("out of range"), c.warned) << c.addlen;
        std::FILE* f = std::fopen(root.path("/var/log/messages").c_str(), "w");
        if (f) std::fclose(f);
    }
    // Read once per process: later settings wait for a new process.
    root.nvram_set("dtu_addlen_101", "1");
    CONV101_start(link);
    EXPECT_EQ(CONV101_params.addlen, 2);

    CONV101_params.addlen = 0;
    serial_in(hex("10 49 49 16"));
    EXPECT_EQ(serial_out(), "10 0B 0B 16");
}

}  // namespace
