#include "gnssd/gga.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

std::string fixed(const char* lon, const char* lat, long utc)
{
    char out[256];
    const int n = ntrip_fixed_gga(out, sizeof out, lon, lat, utc);
    return std::string(out, static_cast<size_t>(n));
}

std::string pick(const std::string& data)
{
    // A fresh daemon for each call, so no sentence is left pending from an earlier case.
    gnss_daemon d;
    ntrip_pick_gga(&d, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
    return d.gga.flag ? std::string(d.gga.text, static_cast<size_t>(d.gga.len)) : "<none>";
}

TEST(FixedGga, FromDecimalDegrees)
{
    const std::string s = fixed("-120.25", "31.5", 12 * 3600 + 34 * 60 + 56);
    // The last two characters, the checksum digits, are cut off here and checked by the picker
    // below.
    EXPECT_EQ(s.substr(0, s.size() - 2), "$GPGGA,123456,3130.000000,N,12015.000000,W,4,10,1,200,M,1,M,3,0*");
    EXPECT_EQ(s, pick(s + "\r\n").substr(0, s.size()));  // its checksum is valid
    // Zero is not greater than zero, so it takes the letters S and W.
    EXPECT_NE(fixed("0", "0", 0).find(",0.000000,S,0.000000,W,"), std::string::npos);
    EXPECT_EQ(fixed("", "31.5", 0), "");
    EXPECT_EQ(fixed("1", "", 0), "");
    // The checksum: two upper-case hexadecimal digits.
    EXPECT_TRUE(std::isxdigit(s[s.size() - 2]) && std::isxdigit(s[s.size() - 1]));
    EXPECT_FALSE(std::islower(s[s.size() - 2]) || std::islower(s[s.size() - 1]));
}

TEST(GgaPicker, TheLastValidSentenceWins)
{
    const std::string a = "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52";
    const std::string b = "$BDGGA,1,2,3*5b";
    // Several rejected inputs differ from a valid one in a single respect. "$GPRMC,1,2*48" has a
    // correct checksum and fails by its type alone, and so does the 270-character sentence by its
    // length, since its 260 equal digits cancel out in the XOR. An odd number of commas is needed
    // to tell the two checksum rules apart: 0x4B without its one comma (0x2C) is 0x67.
    const struct {
        const char* what;
        std::string data;
        std::string want;
    } cases[] = {
        {"two valid", a + "\r\n" + "$GPGGA,1,2*55\r\n", "$GPGGA,1,2*55\r\n"},
        {"any talker, lower-case digits", b, b + "\r\n"},
        {"wrong checksum skipped", a + "$GPGGA,1,2*56", a + "\r\n"},
        {"digits cut off", a + "$GPGGA,1,2*5", a + "\r\n"},
        {"no star", "$GPGGA,1,2,3,4,5\r\n", "<none>"},
        {"other sentence", "$GPRMC,1,2*48", "<none>"},
        // Commas count in the NMEA checksum (odd count of commas here).
        {"commas included", "$GPGGA,1*4B", "$GPGGA,1*4B\r\n"},
        {"commas left out is no NMEA checksum", "$GPGGA,1*67", "<none>"},
        {"longer than 256 skipped", a + "\r\n$GPGGA," + std::string(260, '1') + "*7A", a + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pick(c.data), c.want);
    }
}

}  // namespace
