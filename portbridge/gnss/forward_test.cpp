// GNSS forwarders against a listener on the private root's /tmp/dodtu that
// plays the GNSS service: it records every connection's bytes, and the RTCM
// bytes are checked by gpsdecode.
#include "common/platform/crc24q.h"
#include "gnss/forward.h"
#include "gnss/gga.h"
#include "gnss/forward_testkit.h"

#include "common/platform/paths.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace gnss_testkit;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The first argument is a copy, so the frames that the cases share stay unchanged.
bytes cat(bytes a, const bytes& b)
{
    for (uint8_t x : b) a.push_back(x);
    return a;
}

// Both sentences hold 14 commas. An even number cancels out under XOR, so the checksum from
// nmea(), which counts commas, also suits the scan, which skips them.
const std::string kGga1 = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
const std::string kGga2 = nmea("GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,");

TEST(Crc24q, CheckValue)
{
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc24q(digits, 9), 0xCDE703u);
    // With no bytes the result is 0, so neither a start value nor a final XOR shows through.
    EXPECT_EQ(crc24q(digits, 0), 0u);
}

TEST(GgaScan, Table)
{
    // A sentence whose checksum digits would be 0x0F when a stray character
    // counted as -1: "*1Z" must not pass for "*0F".
    std::string fifteen = "GPGGA,1,2,3,,";
    // Commas are left out because gga_find_last scans with NMEA_SUM_SKIP_COMMAS. This text has
    // five, an odd number, so counting them would change the sum.
    uint8_t partial = 0;
    for (char k : fifteen)
        if (k != ',') partial ^= static_cast<uint8_t>(k);
    // The sum so far is 0x66, and 0x66 ^ 0x0F = 0x69 appends the letter "i". Read carelessly, "1Z"
    // would be 1 * 16 - 1 = 15, the same value.
    fifteen += static_cast<char>(partial ^ 0x0F);  // makes the checksum 0x0F
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(fifteen.back()))) << fifteen;
    // Cutting one character off a sentence leaves a single checksum digit, cutting two leaves the
    // star last. The real checksum of kGga1 is 47, so the "00" put in its place is wrong.
    const struct {
        const char* what;
        std::string chunk;
        std::string want;  // empty: none
    } cases[] = {
        {"one sentence with line end", kGga1 + "\r\n", kGga1},
        {"two sentences: the last wins", kGga1 + "\r\n" + kGga2 + "\r\n", kGga2},
        {"lower-case checksum", nmea(kGga2.substr(1, kGga2.size() - 4), true), nmea(kGga2.substr(1, kGga2.size() - 4), true)},
        {"other bytes around it", "\x7e\x01junk" + kGga1 + "more", kGga1},
        {"bad checksum", kGga1.substr(0, kGga1.size() - 1) + (kGga1.back() == '0' ? "1" : "0"), ""},
        {"bad sentence then good", kGga1.substr(0, kGga1.size() - 2) + "ZZ\r\n" + kGga2, kGga2},
        {"good then bad: the good one stays", kGga2 + "\r\n" + kGga1.substr(0, kGga1.size() - 2) + "00", kGga2},
        {"checksum cut at the chunk end", kGga1.substr(0, kGga1.size() - 1), ""},
        {"star among the last two bytes", kGga1.substr(0, kGga1.size() - 2), ""},
        {"no star", "$GPGGA,123519,4807.038,N,01131.000,E\r\n", ""},
        {"other sentence", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"), ""},
        {"non-hex checksum character", "$" + fifteen + "*1Z", ""},
        {"the same with real digits", "$" + fifteen + "*0F", "$" + fifteen + "*0F"},
        {"short", "$GPGGA", ""},
    };
    for (const auto& c : cases) {
        int start = -1;
        const int n = gga_find_last(reinterpret_cast<const uint8_t*>(c.chunk.data()), static_cast<int>(c.chunk.size()), &start);
        if (c.want.empty()) {
            EXPECT_EQ(n, 0) << c.what;
        } else {
            // This must stop the test on failure: start would still be -1, and substr would throw
            // on it.
            ASSERT_GT(n, 0) << c.what;
            EXPECT_EQ(c.chunk.substr(start, n), c.want) << c.what;
        }
    }
}

class Forwarders : public ::testing::Test {
protected:
    // The path is resolved here because root_ has been constructed by then; listener and
    // forwarders have to meet on the same socket.
    void SetUp() override { sock_ = router_path("/tmp/dodtu"); }
    int gga(const std::string& chunk)
    {
        return dtu_forward_gga(reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<int>(chunk.size()));
    }
    int rtcm(const bytes& chunk) { return dtu_forward_rtcm(chunk.data(), static_cast<int>(chunk.size())); }

    rtest::ScopedRoot root_;
    std::string sock_;
};

TEST_F(Forwarders, GgaSentGivesTheLastSentenceOnly)
{
    // With true the listener closes after its first read, which ends the forwarder's wait at once
    // instead of after its 2 s limit.
    GnssListener gnss(sock_, true);
    EXPECT_EQ(gga(kGga1 + "\r\n" + kGga2 + "\r\n"), 1);
    auto conns = gnss.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    // The four bytes in front are the message type. The line end is not sent, as the found length
    // stops at the checksum digits.
    EXPECT_EQ(conns[0], cat(bytes{1, 0, 0, 0}, text(kGga2)));
}

TEST_F(Forwarders, GgaChunkWithoutSentenceIsNotTaken)
{
    GnssListener gnss(sock_, true);
    EXPECT_EQ(gga(kGga1.substr(0, kGga1.size() - 2) + "00"), 0);
    EXPECT_EQ(gga(nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")), 0);
    // Waiting for 0 connections returns immediately. That is enough here, because a chunk without
    // a sentence returns before the forwarder connects.
    EXPECT_TRUE(gnss.connections(0).empty());
}

TEST_F(Forwarders, GgaIsTakenEvenWithoutTheService)
{
    // The result tells that a sentence was found, not that it was delivered. The failed connect
    // also skips the wait.
    EXPECT_EQ(gga(kGga1), 1);
}

TEST_F(Forwarders, RtcmFramesEachArriveAsTheirOwnMessage)
{
    const bytes f1 = rtcm1005(2003, 11111111, -2222222, 33333333);
    const bytes f2 = rtcm1005(17, -5, 6, 123456789);
    bytes bad = f1;
    // Byte 8 lies behind the 3-byte header, so the length still reads correctly and only the CRC
    // check can reject the frame.
    bad[8] ^= 0x40;          // payload bit flipped: CRC no longer matches
    // The header promises 19 bytes of payload, a frame of 25, but only 21 are left.
    bytes truncated(f2.begin(), f2.end() - 4);
    // The length bits give 1023, so a frame of 1029 bytes in a chunk of 28. The scan must move on
    // by one byte, not by that length, to find the real frame.
    bytes false_start = {0xD3, 0x03, 0xFF};  // length far past the chunk

    // With false the listener reads until the forwarder closes, so frames sent one after the other
    // all land in one record.
    GnssListener gnss(sock_, false);
    const struct {
        const char* what;
        bytes chunk;
        int result;
        std::vector<bytes> frames;
    } cases[] = {
        {"one frame", f1, 1, {f1}},
        {"two frames back to back", cat(f1, f2), 1, {f1, f2}},
        {"bad CRC frame before a good one", cat(cat(bad, {0x00, 0x42}), f2), 1, {f2}},
        {"truncated frame at the end", cat(f1, truncated), 1, {f1}},
        {"false start before a frame", cat(false_start, f2), 1, {f2}},
        {"only junk", text("hello, no frames here"), 0, {}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(rtcm(c.chunk), c.result) << c.what;
        // The forwarder connects before it looks for frames, so even the junk chunk adds a
        // connection, an empty one. That keeps the count in step with the cases and makes the last
        // record the one of this case.
        auto conns = gnss.connections(++n);  // one connection per chunk
        ASSERT_EQ(conns.size(), n) << c.what;
        bool clean = false;
        auto msgs = split_rtcm_messages(conns.back(), &clean);
        EXPECT_TRUE(clean) << c.what;
        ASSERT_EQ(msgs.size(), c.frames.size()) << c.what;
        for (size_t k = 0; k < msgs.size(); ++k)
            EXPECT_EQ(msgs[k], cat(bytes{3, 0, 0, 0}, c.frames[k])) << c.what << " frame " << k;
    }

    // What reached the service decodes as the stations that were sent.
    bytes stream;
    for (const bytes& conn : gnss.connections(n)) {
        bool clean = false;
        // The 4 type bytes are dropped because gpsdecode expects bare RTCM3 frames.
        for (const bytes& m : split_rtcm_messages(conn, &clean)) stream = cat(stream, bytes(m.begin() + 4, m.end()));
    }
    const std::string in = root_.path("/rtcm.bin"), out = root_.path("/rtcm.json");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
    const std::string cmd = "gpsdecode < " + in + " > " + out + " 2>/dev/null";
    // gpsdecode must be installed: the shell returns a non-zero status without it, and the test
    // stops here.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream json(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(json, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u);  // 1 + 2 + 1 + 1 + 1 frames
    for (const std::string& l : lines) EXPECT_NE(l.find("\"type\":1005"), std::string::npos) << l;
    EXPECT_NE(lines[0].find("\"station_id\":2003"), std::string::npos) << lines[0];
    // The coordinate is sent in units of 0.0001 m, so 11111111 reads as 1111.1111.
    EXPECT_NE(lines[0].find("\"x\":1111.1111"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("\"station_id\":17"), std::string::npos) << lines[2];
}

TEST_F(Forwarders, RtcmWithoutTheServiceGoesToTheLinks)
{
    // Unlike the GGA forwarder, this one returns 0 when it cannot connect, even for a valid frame,
    // so the chunk does not count as taken.
    EXPECT_EQ(rtcm(rtcm1005(1, 1, 1, 1)), 0);
}

}  // namespace
