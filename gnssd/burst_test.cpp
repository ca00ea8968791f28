/*
 * Feeds sample NMEA streams byte by byte through burst_begin and burst_feed and compares the
 * result code and the kept text. The cases cover the key bits, the choice of opening and closing
 * sentence, the bare end marker and the size of the buffer. The tests share the sample lines and
 * the run helper, and no state passes from one run to the next.
 */
#include "gnssd/burst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kRmc = "$GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A*57\r\n";
const char* const kGga = "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B\r\n";
const char* const kGsa = "$BDGSA,A,3,01,02,,,,,,,,,,,1.5,1.0,1.1,4*3D\r\n";
const char* const kGll = "$GNGLL,4717.11364,N,00833.91565,E,092321.00,A,A*60\r\n";
const char* const kTxt = "$GPTXT,01,01,02,ANTSTATUS=OK*3B\r\n";

struct Result {
    int rc;
    std::string text;
};

// Stops at the first nonzero code, as a caller would, so input after the closing line is not fed.
// The text is filled only for a complete burst; code 0 means the input ran out first.
Result run(const std::string& input, nmea_kind open, nmea_kind close, int keys, int size = 1024)
{
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    burst_state b;
    burst_begin(&b, buf.data(), size, open, close, keys);
    for (char c : input) {
        const int r = burst_feed(&b, static_cast<uint8_t>(c));
        if (r != 0) return {r, r > 0 ? std::string(buf.begin(), buf.begin() + b.pos) : ""};
    }
    return {0, ""};
}

TEST(Burst, FiltersLinesBetweenOpeningAndClosingSentence)
{
    // The GSV and GGA lines ahead of the first RMC must vanish whatever the keys, and the RMC
    // after GLL must not be reached.
    const std::string stream = std::string("$GPGSV,junk before\r\n") + kGga + kRmc + kGga + kGsa + "$GPZDA,x\r\n" + kGll + kRmc;
    // The keys decide only what is kept, not where the burst ends: 0x41 is RMC (0x01) plus other
    // lines (0x40), so the GLL line is dropped and still closes the burst. With 0x00 the burst
    // completes with length 0.
    const struct {
        const char* what;
        int keys;
        std::string want;
    } cases[] = {
        {"every line", 0x7F, std::string(kRmc) + kGga + kGsa + "$GPZDA,x\r\n" + kGll},
        {"GGA only, for the caster", 0x02, kGga},
        {"RMC and other lines", 0x41, std::string(kRmc) + "$GPZDA,x\r\n"},
        {"nothing", 0x00, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run(stream, NMEA_RMC, NMEA_GLL, c.keys);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.text, c.want);
    }
}

TEST(Burst, TalkerLettersDoNotMatterAndAreKept)
{
    const std::string rmc_bd = "$BDRMC,1,A,2,N,3,E,,,4,,*00\r\n";
    const Result r = run(rmc_bd + kGsa + "$GPGLL,x\r\n", NMEA_RMC, NMEA_GLL, 0x7F);
    EXPECT_EQ(r.text, rmc_bd + kGsa + "$GPGLL,x\r\n");
}

TEST(Burst, HalfLineBeforeOpeningIsDropped)
{
    // Reading starts in the middle of an RMC line: that line does not open.
    const std::string tail = "83559.00,A,4717.11437,N*57\r\n";
    // The first GLL comes before any opening line, so it is dropped and does not close the burst.
    const Result r = run(tail + kGll + kRmc + kGll, NMEA_RMC, NMEA_GLL, 0x7F);
    EXPECT_EQ(r.text, std::string(kRmc) + kGll);
}

TEST(Burst, TxtReceiverRunsFromGgaToTxt)
{
    const Result r = run(std::string(kRmc) + kGga + kGsa + kTxt, NMEA_GGA, NMEA_TXT, 0x7F);
    EXPECT_EQ(r.text, std::string(kGga) + kGsa + kTxt);
}

TEST(Burst, PlatformSourceEndsAtBareEndLine)
{
    // NMEA_OTHER as the opening kind counts as opened from the start. "$GPEND\n" is 7 bytes and
    // leaves no text; the CR makes it 8, and then the key bits decide.
    const std::string body = std::string(kRmc) + kGsa;
    EXPECT_EQ(run(body + "$GPEND\n", NMEA_OTHER, NMEA_END, 0x7F).text, body);
    // With a CR it is a line like any other, kept by the "other" bit.
    EXPECT_EQ(run(body + "$GPEND\r\n", NMEA_OTHER, NMEA_END, 0x7F).text, body + "$GPEND\r\n");
    // 0x3F lacks 0x40, the bit for END, so the line closes the burst but is not kept.
    EXPECT_EQ(run(body + "$GPEND\r\n", NMEA_OTHER, NMEA_END, 0x3F).text, body);
}

TEST(Burst, FullBufferFailsEvenOnTheClosingByte)
{
    const std::string stream = std::string(kRmc) + kGll;
    // With a size equal to the stream the last line feed fills the buffer, and that is reported
    // before the closing line is recognised. One more byte is enough.
    EXPECT_EQ(run(stream, NMEA_RMC, NMEA_GLL, 0x7F, static_cast<int>(stream.size())).rc, -1);
    EXPECT_EQ(run(stream, NMEA_RMC, NMEA_GLL, 0x7F, static_cast<int>(stream.size()) + 1).rc, 1);
    // Dropped lines free their room again.
    EXPECT_EQ(run(std::string(kGga) + kGga + kGga + kRmc + kGll, NMEA_RMC, NMEA_GLL, 0x7F, static_cast<int>(stream.size()) + 1).rc, 1);
}

}  // namespace
