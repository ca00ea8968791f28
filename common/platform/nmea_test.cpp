#include "common/platform/nmea.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Nmea, HexNibble)
{
    const std::pair<int, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {' ', -1},
                                         {0x100 + 'A', 10},  // only the low byte counts
                                         {-1, -1}};
    for (auto [c, want] : cases) EXPECT_EQ(hex_nibble(c), want) << c;
}

std::vector<std::string> all(const std::string& s, nmea_sum_rule rule)
{
    std::vector<std::string> out;
    const auto* d = reinterpret_cast<const uint8_t*>(s.data());
    int at = 0;
    for (int n; (n = nmea_gga_next(d, static_cast<int>(s.size()), at, rule, &at)) > 0; at += n)
        out.push_back(s.substr(static_cast<size_t>(at), static_cast<size_t>(n)));
    return out;
}

TEST(Nmea, GgaSentencesUnderBothChecksumRules)
{
    // "GPGGA,1" has one comma: the two rules differ ('4B' with it, '67' without).
    const std::string data = "x$GPGGA,1*4B$GPGGA,1*67$GPGGA,1*4$GPRMC,1*00";
    EXPECT_EQ(all(data, NMEA_SUM_ALL), std::vector<std::string>{"$GPGGA,1*4B"});
    EXPECT_EQ(all(data, NMEA_SUM_SKIP_COMMAS), std::vector<std::string>{"$GPGGA,1*67"});
    // A standard sentence (14 commas) passes both.
    const std::string gga = "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52";
    EXPECT_EQ(all(gga + gga, NMEA_SUM_ALL).size(), 2u);
    EXPECT_EQ(all(gga, NMEA_SUM_SKIP_COMMAS).size(), 1u);
    // A stray byte for a digit never matches.
    EXPECT_TRUE(all("$GPGGA,1*4\xFF", NMEA_SUM_ALL).empty());
}

}  // namespace
