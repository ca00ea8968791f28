#include "gnssd/position.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A GSA sentence with the given used satellites and system id (-1: none,
// the NMEA 2.3 form of 18 fields).
std::string gsa(std::vector<std::string> sats, int sysid)
{
    // Twelve slots, empty ones included, put the DOP values at fields 15 to 17 and the system id
    // at field 18, where gps_gsa_counts reads it.
    sats.resize(12);
    std::string s = "$GNGSA,A,3";
    for (const auto& v : sats) s += "," + v;
    s += ",1.5,1.0,1.1";
    if (sysid >= 0) s += "," + std::to_string(sysid);
    return s + "*00\r\n";
}

// West longitude, so the degrees answer has a minus sign there; the query answer leaves the
// hemisphere letters out.
const std::string kRmcFix = "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n";
// Has enough fields, so it is the V in field 2 that refuses it, not the field count.
const std::string kRmcNoFix = "$GNRMC,083559.00,V,,,,,,,091226,,,N*57\r\n";
// The SNRs 46, 41, 39 and 30 average 156 / 4 = 39; the trailing "1" brings the comma that closes
// the last one.
const std::string kGsv4 = "$GPGSV,3,1,10,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,30,1*6A\r\n";

std::string answer_rmc(const std::string& burst)
{
    // The "too long" case depends on this size: its text would take 105 characters.
    char out[100];
    const int n = gps_answer_rmc(burst.c_str(), out, sizeof out);
    return n < 0 ? "<none>" : std::string(out, static_cast<size_t>(n));
}

std::string answer_deg(const std::string& burst)
{
    char out[100];
    const int n = gps_answer_degrees(burst.c_str(), out, sizeof out);
    return n < 0 ? "<none>" : std::string(out, static_cast<size_t>(n));
}

TEST(PositionAnswer, FromRmcAndTheGsaCountsAfterIt)
{
    // Wanted texts end with BeiDou before GPS: three GPS and two BeiDou satellites give "2 3".
    const struct {
        const char* what;
        std::string burst;
        std::string want;
    } cases[] = {
        {"fix, GPS and BeiDou", kRmcFix + gsa({"01", "02", "03"}, 1) + gsa({"11", "12"}, 4),
         "091226 083559.00 3958.123456 11623.456789 2 3"},
        {"later line of a system replaces", kRmcFix + gsa({"01"}, 1) + gsa({"01", "02", "03", "04"}, 1),
         "091226 083559.00 3958.123456 11623.456789 0 4"},
        {"GSA before the RMC is not counted", gsa({"01", "02"}, 1) + kRmcFix, "091226 083559.00 3958.123456 11623.456789 0 0"},
        {"18-field GSA ends the search", kRmcFix + gsa({"01"}, -1) + gsa({"01", "02"}, 1),
         "091226 083559.00 3958.123456 11623.456789 0 0"},
        {"other system ids ignored", kRmcFix + gsa({"01", "02"}, 3), "091226 083559.00 3958.123456 11623.456789 0 0"},
        {"no fix", kRmcNoFix + gsa({"01"}, 1), "<none>"},
        {"no RMC", gsa({"01"}, 1), "<none>"},
        {"too few fields", "$GNRMC,1,A,2,N,3\r\n", "<none>"},
        {"RMC at the very start", "RMC,083559.00,A,1,N,2,E,,,010101,,\r\n", "010101 083559.00 1 2 0 0"},
        // The answer has 100 bytes: a text that does not fit is refused, so
        // the previous answer is used, never a cut one.
        {"too long for the answer", "$GNRMC," + std::string(60, '1') + ",A," + std::string(40, '2') + ",N,3,E,,,4,,\r\n",
         "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer_rmc(c.burst), c.want);
    }
}

TEST(PositionAnswer, DegreesWithSignalToNoise)
{
    // Longitude 11623.456789 W is 116 degrees plus 23.456789 / 60 = 0.390946, negated for west.
    EXPECT_EQ(answer_deg(kGsv4 + kRmcFix), "39.968724,-116.390946 39");
    // No fix is not looked at; no GSV or no RMC gives nothing.
    EXPECT_EQ(answer_deg(kGsv4 + "$GNRMC,1,V,0100.5,S,00030.0,E,,,010101,,\r\n"), "-1.008333,0.500000 39");
    EXPECT_EQ(answer_deg(kRmcFix), "<none>");
    EXPECT_EQ(answer_deg(kGsv4), "<none>");
    EXPECT_EQ(answer_deg(kGsv4 + "$GNRMC,1,A,,N,1,E,,,010101,,\r\n"), "<none>");
}

TEST(PositionAnswer, GsvAverage)
{
    const struct {
        const char* sentence;
        int want;
    } cases[] = {
        {"$GPGSV,3,1,10,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,30,1*6A\r\n", 39},  // NMEA 4.1: four
        {"$GPGSV,3,1,10,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,30*6A\r\n", 42},    // last one closed by '*'
        {"$GPGSV,3,1,10,01,40,083,,02,17,308,,12,07,344,,14,22,228,,1*6A\r\n", 0},          // all empty
        {"$GPGSV,1,1,00*79\r\n", 0},
        {"$GPGSV,1,1,01,01,40,083,44,\r\n", 44},
    };
    // With '*' closing the fourth SNR, the second sentence averages (46 + 41 + 39) / 3 = 42.
    for (const auto& c : cases) EXPECT_EQ(gps_gsv_avg_snr(c.sentence), c.want) << c.sentence;
}

TEST(PositionAnswer, NmeaToDegrees)
{
    char out[64];
    ASSERT_EQ(gps_nmea_to_degrees("3958.123456", out, sizeof out), 0);
    EXPECT_STREQ(out, "39.968724");
    EXPECT_EQ(gps_nmea_to_degrees("", out, sizeof out), -1);
}

TEST(PositionPublish, SetsTheKeysOnAFixAndUnsetsThemOtherwise)
{
    rtest::PrivateRoot root;
    root.enter();
    gps_publish_position(kRmcFix.data(), kRmcFix.size());
    EXPECT_EQ(root.nvtmp_get("gpslatitude"), "3958.123456");
    EXPECT_EQ(root.nvtmp_get("gpslatitudens"), "N");
    EXPECT_EQ(root.nvtmp_get("gpslotitude"), "11623.456789");
    EXPECT_EQ(root.nvtmp_get("gpslotitudewe"), "W");
    // A report without RMC (gps_keyrmc "0") and one without a fix unset them.
    for (const std::string& report : {gsa({"01"}, 1), kRmcNoFix}) {
        // Sets the keys anew for each report; otherwise the second one would find them already
        // unset and prove nothing.
        gps_publish_position(kRmcFix.data(), kRmcFix.size());
        gps_publish_position(report.data(), report.size());
        EXPECT_EQ(root.nvtmp_get("gpslatitude"), "");
        EXPECT_EQ(root.nvtmp_get("gpslotitudewe"), "");
    }
    root.leave();
}

}  // namespace
