// Probe packets: the echo request and the traceroute datagram byte by byte,
// and which answers count.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "common/platform/nvram.h"
#include "redial/probe.h"
#include "tests/support/harness.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the probe packets offline: the echo request and the traceroute datagram byte by byte,
// then which incoming packets the two parsers accept, then what the reply printer writes. Replies
// and ICMP answers are synthesized here with their checksums left zero, and tables of cases vary
// one property at a time. The printer tests reuse the echo reply builder and overwrite its IP
// options. Multi-byte fields are read through memcpy in host order because the packet bytes have
// no guaranteed alignment; fields in network order are put together from single bytes instead.
uint16_t h16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t h32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST(Probe, EchoRequestLayout)
{
    uint8_t p[PING_PACKET];
    timeval t{0x11223344, 0x000A0B0C};
    ping_build(p, 0x1234, 7, t);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(inet_cksum(p, sizeof p), 0);  // the checksum makes the sum vanish
    EXPECT_EQ(h16(p + 4), 0x1234);
    EXPECT_EQ(h16(p + 6), 7);
    EXPECT_EQ(h32(p + 8), 0x11223344u);
    EXPECT_EQ(h32(p + 12), 0x000A0B0Cu);
    for (int k = 0; k < 48; ++k) EXPECT_EQ(p[16 + k], 8 + k);
}

// Builds an IP header of ip_hl_words 32-bit words followed by icmp_len bytes of ICMP, with
// everything not set here left zero. With ip_hl_words 6 the ICMP header starts at byte 24, which
// is the offset the parser has to report. The identifier and sequence are stored in host order, as
// ping_build stores them.
bytes reply(uint8_t type, uint16_t ident, uint16_t seq, int ip_hl_words = 5, size_t icmp_len = 64)
{
    bytes b(static_cast<size_t>(ip_hl_words) * 4 + icmp_len, 0);
    b[0] = static_cast<uint8_t>(0x40 | ip_hl_words);
    b[8] = 64;
    b[9] = 1;
    uint8_t* icmp = b.data() + ip_hl_words * 4;
    icmp[0] = type;
    std::memcpy(icmp + 4, &ident, 2);
    std::memcpy(icmp + 6, &seq, 2);
    return b;
}

TEST(Probe, EchoRepliesThatCount)
{
    // The short case has 20 + 40 = 60 bytes, under the minimum of 64. In the last case the low
    // nibble 15 claims a 60-byte header in a 4-byte packet, so the parser has to refuse it before
    // touching the ICMP fields.
    struct Case {
        const char* what;
        bytes pkt;
        int want;
    } cases[] = {
        {"echo reply", reply(0, 0x1234, 3), 1},
        {"with IP options", reply(0, 0x1234, 4, 6), 1},
        {"other identifier", reply(0, 0x4321, 3), 0},
        {"echo request (our own on loopback)", reply(8, 0x1234, 3), 0},
        {"unreachable", reply(3, 0x1234, 3), 0},
        {"shorter than 64 bytes", reply(0, 0x1234, 3, 5, 40), 0},
        {"header length past the data", bytes{0x4F, 0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        uint16_t seq = 0;
        size_t off = 0;
        EXPECT_EQ(ping_reply_parse(c.pkt.data(), c.pkt.size(), 0x1234, &seq, &off), c.want) << c.what;
        if (c.want) {
            EXPECT_EQ(off, static_cast<size_t>((c.pkt[0] & 15) * 4)) << c.what;
        }
    }
}

TEST(Probe, TracerouteDatagramLayout)
{
    // With ident 0x8123, sequence 2 and TTL 7, the sequence shows up three times: in the IP
    // identification (0x8123 + 2 = 0x8125), in the destination port and in the first data byte.
    // The TTL is repeated in the data after it, where a receiver can read it without access to the
    // IP header.
    uint8_t p[TRACERT_PACKET];
    uint32_t dst = htonl(0xC6120002);  // 198.18.0.2
    tracert_build(p, dst, 0x8123, 2, 7, timeval{5, 6});
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(h16(p + 2), 40);                       // total length, host order
    EXPECT_EQ(p[4] << 8 | p[5], 0x8125);             // ident + seq, network order
    EXPECT_EQ(p[8], 7);
    EXPECT_EQ(p[9], 17);
    // The source address is left zero; Linux fills it in when a raw socket sends a packet with its
    // own IP header.
    EXPECT_EQ(h32(p + 12), 0u);
    EXPECT_EQ(h32(p + 16), dst);
    EXPECT_EQ(p[20] << 8 | p[21], 0x8123);           // source port ident
    EXPECT_EQ(p[22] << 8 | p[23], 33434 + 2);        // destination port
    // UDP length: 8 header bytes + 12 data bytes, which is the 40-byte packet less its 20-byte IP
    // header.
    EXPECT_EQ(p[24] << 8 | p[25], 20);
    EXPECT_EQ(p[28], 2);
    EXPECT_EQ(p[29], 7);
    EXPECT_EQ(h32(p + 32), 5u);
    EXPECT_EQ(h32(p + 36), 6u);
}

// Builds an ICMP error: a 20-byte outer IP header with TTL 63, 8 bytes of ICMP header, and from
// byte 28 the first `quoted` bytes of the probe it answers. The quoted header and ports are filled
// in just when the quote is long enough to hold them, so a small value gives a truncated quote.
bytes answer(uint8_t type, uint8_t code, uint16_t sport, uint16_t dport, uint8_t proto = 17, size_t quoted = 32)
{
    bytes b(20 + 8 + quoted, 0);
    b[0] = 0x45;
    b[8] = 63;
    b[9] = 1;
    b[20] = type;
    b[21] = code;
    uint8_t* in = b.data() + 28;
    if (quoted >= 20) {
        in[0] = 0x45;
        in[9] = proto;
    }
    if (quoted >= 24) {
        in[20] = static_cast<uint8_t>(sport >> 8);
        in[21] = static_cast<uint8_t>(sport);
        in[22] = static_cast<uint8_t>(dport >> 8);
        in[23] = static_cast<uint8_t>(dport);
    }
    return b;
}

TEST(Probe, TracerouteAnswersThatMatch)
{
    // The port belongs to sequence 5, the one passed to the parser below, so port + 1 stands for
    // an answer to the next probe. Host unreachable counts as a match here because the parser
    // merely ties an answer to its probe; whether that code ends the traceroute is decided by the
    // caller. A 28-byte quote is refused although it holds both ports, while the default 32 bytes
    // pass.
    const uint16_t id = 0x8123, port = 33434 + 5;
    struct Case {
        const char* what;
        bytes pkt;
        int want;
    } cases[] = {
        {"time exceeded", answer(11, 0, id, port), 1},
        {"time exceeded, fragment reassembly", answer(11, 1, id, port), 0},
        {"port unreachable", answer(3, 3, id, port), 1},
        {"host unreachable", answer(3, 1, id, port), 1},
        {"another probe", answer(11, 0, id, port + 1), 0},
        {"another program", answer(11, 0, id + 1, port), 0},
        {"quoted TCP", answer(11, 0, id, port, 6), 0},
        {"quote cut before the ports", answer(11, 0, id, port, 17, 22), 0},
        {"quote of only IP + UDP headers", answer(11, 0, id, port, 17, 28), 0},
        {"echo reply", answer(0, 0, id, port), 0},
    };
    for (const auto& c : cases) {
        int type = -1, code = -1, ttl = -1;
        EXPECT_EQ(tracert_answer_parse(c.pkt.data(), c.pkt.size(), id, 5, &type, &code, &ttl), c.want) << c.what;
        if (c.want) {
            EXPECT_EQ(type, c.pkt[20]) << c.what;
            EXPECT_EQ(ttl, 63) << c.what;
        }
    }
    // The difference is in milliseconds: 1 s is 1000 ms, and 250 - 500 = -250 µs takes off 0.25
    // ms.
    EXPECT_DOUBLE_EQ(deltaT(timeval{1, 500}, timeval{2, 250}), 999.75);
}


// An echo reply with IP options and a data byte that differs from the
// pattern: what the printer logs and prints.
TEST(Probe, EchoReplyPrinter)
{
    rtest::PrivateRoot root;
    root.enter();
    nvram_set("syslog_pri_ur", "7");
    // IP header with 20 bytes of options: NOP, RR with two of three slots
    // filled, LSRR with one address, an unknown option (timestamp), end.
    bytes opts = {1,                                                        // NOP
                  7,  15, 12, 198, 18, 0, 2, 10, 0, 0, 1, 0, 0, 0, 0,        // RR
                  131, 7, 4, 198, 18, 1, 2,                                  // LSRR
                  68, 4, 5, 0,                                               // timestamp
                  0,  0, 0, 0, 0, 0, 0, 0, 0};                               // end + padding
    // 1 + 15 + 7 + 4 + 9 bytes of options; with the fixed 20 they make 56, the 14 header words
    // asked for below. The record-route pointer 12 counts from 1 and the first slot is at 4, so
    // the slots at 4 and 8 are filled and the one at 12 is free.
    ASSERT_EQ(opts.size(), 36u);
    bytes pkt = reply(0, 0x1234, 3, 14);
    std::copy(opts.begin(), opts.end(), pkt.begin() + 20);
    // Data starts after the 56-byte IP header and the 8-byte ICMP header. Its first 8 bytes are
    // the send time, so the pattern starts at index 8, where the value equals the index: index 40
    // should hold 40 = 0x28.
    uint8_t* data = pkt.data() + 56 + 8;
    for (int i = 8; i < 56; ++i) data[i] = static_cast<uint8_t>(i);
    data[40] = 0x99;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    ping_route_memory rr;
    ping_reply_report(pkt.data(), pkt.size(), 56, rr, out);
    ping_reply_report(pkt.data(), pkt.size(), 56, rr, out);  // the same route again
    // A memstream's buffer and size are valid only after a flush or close, so the stream is closed
    // before text is read; the buffer then has to be freed here.
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), "\nRR: \t198.18.0.2\t10.0.0.1\n\t(same route)\n");
    std::free(text);
    std::vector<std::string> lines = rtest::log_texts(root.messages());
    std::vector<std::string> once = {"wrong data byte #40 should be 0x28 but was 0x99"};
    // The dump covers the pattern from index 8, not from the differing byte, and breaks with a tab
    // before index 32.
    for (int i = 8; i < 56; ++i) {
        if (i == 32) once.push_back("\t");
        char b[8];
        std::snprintf(b, sizeof b, "%x ", i == 40 ? 0x99 : i);
        once.push_back(b);
    }
    for (const char* l : {"NOP", "LSRR: ", "\t198.18.1.2", "unknown option 44"}) once.push_back(l);
    // Both reports log the same lines: the route memory shortens just the record-route output, not
    // the log.
    std::vector<std::string> want = once;
    want.insert(want.end(), once.begin(), once.end());
    EXPECT_EQ(lines, want);
    root.leave();
}

// Option lists whose lengths lie: nothing is read past the IP header.
TEST(Probe, EchoReplyPrinterBounds)
{
    // The options occupy bytes 20 to 23 of a 24-byte header. A length of 40 would run to byte 60,
    // a length of 1 does not even cover the kind and length bytes, pointer 0 lies before the first
    // slot at 4, and the lone kind at byte 23 has no length byte left in the header.
    struct Case {
        const char* what;
        bytes opts;  // 4 bytes of options
    } cases[] = {
        {"length past the header", {7, 40, 4, 0}},
        {"length below 2", {68, 1, 0, 0}},
        {"record route pointer 0", {7, 4, 0, 0}},
        {"lone kind byte at the end", {1, 1, 1, 7}},
    };
    for (const auto& c : cases) {
        bytes pkt = reply(0, 0x1234, 3, 6);
        std::copy(c.opts.begin(), c.opts.end(), pkt.begin() + 20);
        bytes exact(pkt.begin(), pkt.begin() + 24 + 64);
        ping_route_memory rr;
        FILE* out = std::fopen("/dev/null", "w");
        ping_reply_report(exact.data(), exact.size(), 24, rr, out);
        std::fclose(out);
        // A refused record-route option must leave the memory untouched, or a later reply would be
        // compared with a list that was not valid.
        EXPECT_EQ(rr.len, -1) << c.what;
    }
}

}  // namespace
