// Finding and configuring the receiver, in this process, against the
// receiver on a pty; power cycles and waits shortened tenfold.
#include "gnssd/receiver.h"

#include "gnssd/frames.h"
#include "gnssd/receiver_sim.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using gnsstest::kBurst;
using gnsstest::ReceiverSim;

// Sent after GLL, so it can be the closing line; its talker GP is masked before the comparison
// with "$xxTXT".
const std::string kTxt = "$GPTXT,01,01,02,ANTSTATUS=OK*3B\r\n";

// What configure should put on the line: the type's whole frame list, twice, in order.
std::vector<uint8_t> config_bytes(int type)
{
    std::vector<uint8_t> out;
    for (int rep = 0; rep < 2; ++rep)
        for (const cfg_frame& f : gps_cfg_frames(type)) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

// Runs init against a simulated receiver for each case, then reads one burst with the state init
// left in d. The simulator sends only while the line is at its own rate, so a burst also shows
// that rx.baud is right.
TEST(Receiver, InitConfiguresByTypeLearnsTxtAndSwitchesTheProtocolOnlyWhenUnconfigured)
{
    ::setenv("ROUTER_TIME_SCALE", "0.1", 1);
    const std::string txt_burst = kBurst + kTxt;
    const struct {
        const char* what;
        int baud;
        int type;
        bool sends_txt;
        const char* gpsexit_bd;
        bool configured;  // the frames went out and were counted
        bool txt;         // bursts then run GGA..TXT
        bool switched;    // gps_priproto became "1"
    } cases[] = {
        {"type 0 at 9600, no TXT", 9600, 0, false, "", true, false, false},
        // Type 2 sends no 7-block frame and still counts its repetitions.
        {"type 2 at 115200, TXT heard", 115200, 2, true, "", true, true, false},
        {"at 38400, earlier configured: no switch", 38400, 0, false, "1", false, false, false},
        {"at 38400, never configured: switch", 38400, 0, false, "", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtest::PrivateRoot root;
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        // The starting value is the type itself, here 0 or 2, so a "1" afterwards can only come
        // from the switch.
        root.nvram_set("gps_priproto", std::to_string(c.type));
        root.nvtmp_set("gpsexit_bd", c.gpsexit_bd);
        ReceiverSim rx(c.baud);
        // Replaced before init starts listening, so the TXT line is there when configure waits for
        // it.
        if (c.sends_txt) rx.set_burst(txt_burst);
        root.nvtmp_set("serial_gps", rx.path());
        gnss_daemon d;
        ASSERT_EQ(gps_module_init(&d, c.type), 0) << root.messages();
        const std::string log = root.messages();
        EXPECT_EQ(log.find("GNSS 2/NMEA 2/PRT 2/PLUS1 2/PLUS2 2") != std::string::npos, c.configured) << log;
        // At 38400 not a single byte may have been written.
        EXPECT_EQ(rx.received(), c.configured ? config_bytes(c.type) : std::vector<uint8_t>{});
        EXPECT_EQ(d.rx.txt, c.txt);
        // A configured receiver ends at 115200 whichever rate it answered at.
        EXPECT_EQ(d.rx.baud, c.baud == 38400 ? 38400 : 115200);
        EXPECT_EQ(log.find("switch gps pro") != std::string::npos, c.switched) << log;
        EXPECT_EQ(root.nvram_get("gps_priproto"), c.switched ? "1" : std::to_string(c.type));

        // The burst's bounds follow what was learnt.
        std::vector<uint8_t> buf(1024);
        const int n = gps_read_burst(&d, buf.data(), static_cast<int>(buf.size()), GPS_KEY_ALL);
        ASSERT_GT(n, 0) << root.messages();
        const std::string burst(buf.begin(), buf.begin() + n);
        const std::string& sent = c.sends_txt ? txt_burst : kBurst;
        if (c.txt) {
            // RMC and VTG stand before GGA in the stream and are dropped.
            EXPECT_EQ(burst, sent.substr(sent.find("$GNGGA")));
        } else {
            EXPECT_EQ(burst, kBurst);  // RMC to GLL
        }
        root.leave();
    }
    ::unsetenv("ROUTER_TIME_SCALE");
}

}  // namespace
