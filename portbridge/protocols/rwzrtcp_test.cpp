// RWZRTCP: the "NET:" report from the modem's network text and the position
// keys, sent once per change and followed by a one-second gap before the
// heartbeat check; the gap holds back only this link's own steps.
#include "protocols/rwzrtcp.h"

#include "common/platform/modem.h"
#include "protocols/zrtcp_testkit.h"

namespace {

using zrkit::bytes;
using zrkit::text;

class Rwzrtcp : public zrkit::LinkTest {
protected:
    std::string net_key() { return at_wmstring(0)[18]; }
    void up()
    {
        attach(&RWZRTCP_ops, true, "ABC", "10.0.0.5");
        std::snprintf(link->number, sizeof link->number, "12345678");
        start();
    }
};

TEST_F(Rwzrtcp, ReportFormatFromPositionKeysOrDefaults)
{
    char out[44];
    EXPECT_EQ(rwzrtcp_format_report("LTE", out, sizeof out), 43);
    EXPECT_STREQ(out, "NET:LTE         ,N:0000.00000,E:00000.00000");

    root.nvtmp_set("gpslatitudens", "South");
    root.nvtmp_set("gpslatitude", "3150.1234567");
    root.nvtmp_set("gpslotitudewe", "W");
    root.nvtmp_set("gpslotitude", "11720.123456789");
    EXPECT_EQ(rwzrtcp_format_report("4G-CMCC-X", out, sizeof out), 43);
    EXPECT_STREQ(out, "NET:4G-CMCC-X   ,S:3150.12345,W:11720.12345");
}

TEST_F(Rwzrtcp, ReportsOncePerChangeThenPausesBeforeTheHeartbeat)
{
    root.nvtmp_set(net_key(), "WCDMA-and-more");  // only 9 characters are kept
    link->heart_interval = 0;
    up();
    EXPECT_EQ(sent().size(), 21u);  // registration

    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), text("NET:WCDMA-and   ,N:0000.00000,E:00000.00000"));
    // The link waits a second before its heartbeat check, but its serial data
    // and the rest of the instance go on.
    clock_advance_ms(999);
    EXPECT_EQ(tick(), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(offer({0x42}), 1);
    EXPECT_EQ(sent(), bytes{0x42});
    clock_advance_ms(1);
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), bytes{0xFE});
    // Unchanged text: no report and no pause.
    EXPECT_EQ(tick(), 1);
    EXPECT_EQ(sent(), bytes{0xFE});
    EXPECT_TRUE(logged("RWZRTCP_heartbeat"));

    root.nvtmp_set(net_key(), "LTE");
    tick();
    EXPECT_EQ(sent(), text("NET:LTE         ,N:0000.00000,E:00000.00000"));
}

TEST_F(Rwzrtcp, EmptyNetworkTextSendsNoReport)
{
    link->heart_interval = 0;
    up();
    sent();
    tick();
    EXPECT_EQ(sent(), bytes{0xFE});
}

TEST_F(Rwzrtcp, RestartReportsTheSameTextAgain)
{
    root.nvtmp_set(net_key(), "LTE");
    link->heart_interval = 100;
    up();
    tick();
    EXPECT_EQ(sent().size(), 21u + 43u);
    tick();
    EXPECT_TRUE(sent().empty());
    start();
    tick();
    EXPECT_EQ(sent().size(), 21u + 43u);
}

TEST_F(Rwzrtcp, StuffsAndUnstuffsLikeZrtcp)
{
    up();
    sent();
    EXPECT_EQ(offer({0xFE}), 1);
    EXPECT_EQ(sent(), (bytes{0xFD, 0xEE}));
    feed({0x01, 0xFD});
    feed({0xEE});
    EXPECT_EQ(serial_out(), (bytes{0x01, 0xFE}));
    EXPECT_EQ(state(), PROTO_REG);
}

}  // namespace
