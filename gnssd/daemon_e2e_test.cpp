// gnssd as a program: a receiver on a pty, reports to a UDP listener and an
// output pty, queries on /tmp/dodtu.
#include "gnssd/frames.h"
#include "gnssd/receiver_sim.h"

#include "common/platform/gps.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using gnsstest::kBurst;
using gnsstest::ReceiverSim;

// The bytes the receiver should have seen: the whole list of frames for this type, then the whole
// list again, not each frame twice in a row.
std::vector<uint8_t> config_bytes(int type)
{
    std::vector<uint8_t> out;
    for (int rep = 0; rep < 2; ++rep)
        for (const cfg_frame& f : gps_cfg_frames(type)) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

// Sends a query on a fresh connection and reads the NUL-ended answer.  The
// socket file appears when gnssd binds it, a moment before it listens: a
// refused connect is tried again until the service takes it.
std::string query(int32_t type)
{
    int fd = -1;
    rtest::poll_until(10000, [&] { return (fd = sw_noti_connect("/tmp/dodtu")) >= 0; });
    if (fd < 0) return "<no connect>";
    uint8_t msg[4];
    // A query has no payload, so the message is just its 4-byte type.
    gps_client_msg_encode(type, nullptr, 0, msg, 4);
    if (::send(fd, msg, 4, MSG_NOSIGNAL) != 4) return "<no send>";
    std::string out;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        // Five seconds without a byte end the wait, and what has come so far is returned.
        if (::poll(&p, 1, 5000) <= 0) break;
        char c;
        // A close before the NUL leaves a mark in the text, so a test can tell a refused query
        // from an empty answer.
        if (::recv(fd, &c, 1, 0) != 1) {
            out += "<closed>";
            break;
        }
        if (c == '\0') break;
        out += c;
    }
    ::close(fd);
    return out;
}

// Each test gets its own root and its own daemon. Settings, receiver and files must be in place
// before start(), since the daemon reads its configuration once.
class GnssdProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
    }
    void TearDown() override { root.leave(); }
    void start()
    {
        p.env("ROUTER_TIME_SCALE", "0.1");
        ASSERT_TRUE(p.start());
    }
    // Declared before p, which is built from it: members are constructed in this order and
    // destroyed in reverse, so the root outlives the program.
    rtest::PrivateRoot root;
    rtest::Program p{root, rtest::binary_path("gnssd")};
};

TEST_F(GnssdProgram, FindsReceiverAt9600ConfiguresItAndReportsEveryPeriod)
{
    ReceiverSim rx(9600);
    rtest::Pty out;
    rtest::UdpPeer server;
    for (auto [k, v] : {std::pair<const char*, std::string>{"gps_en", "1"}, {"gps_priproto", "1"}, {"gps_net", "1"},
                        {"gps_netproto", "0"}, {"gps_netip", "127.0.0.1"}, {"gps_netport", std::to_string(server.port())},
                        {"gps_com", "1"}, {"gps_updivl", "1"}, {"gps_idadd", "1"}, {"gps_devid", "RTR-7"},
                        {"gps_keyvtg", "0"}})
        root.nvram_set(k, v);
    // With gps_en 1 the daemon reports only when gpshas is 1; otherwise it would be disabled.
    root.nvtmp_set("gpshas", "1");
    root.nvtmp_set("serial_gps", rx.path());
    // The second name must be ignored: the output port is the text before the comma.
    root.nvtmp_set("serial_data", out.slave_path() + ",/dev/ttyS9");
    start();

    // This line marks the end of the set-up, so the bytes the receiver got can be compared as a
    // finished whole.
    ASSERT_TRUE(root.wait_log("GNSS 2/NMEA 2/PRT 2/PLUS1 2/PLUS2 2", 30000)) << root.messages();
    // Byte for byte: the type-1 frames twice, nothing else.
    EXPECT_EQ(rx.received(), config_bytes(1));
    EXPECT_EQ(root.nvtmp_get("gpsexit_bd"), "1");
    EXPECT_EQ(root.nvram_get("gps_priproto"), "1");
    EXPECT_TRUE(root.wait_log("gps0 init timeout", 1000));  // 38400 was tried first
    const auto cmds = root.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "io_set 4 0");
    EXPECT_EQ(cmds[1], "io_set 2 0");
    EXPECT_EQ(cmds[2], "io_set 2 1");

    // The report: the device id line and the burst without the VTG line.
    std::string want = "RTR-7\r\n" + kBurst;
    // Cuts from the start of the VTG line up to the GGA line that follows it, because gps_keyvtg
    // is "0". Both positions are found before the erase changes the string.
    want.erase(want.find("$GNVTG"), want.find("$GNGGA") - want.find("$GNVTG"));
    // Two rounds show that the report repeats, and that the UDP and serial copies stay equal.
    for (int i = 0; i < 2; ++i) {
        const auto got = server.recv(5000);
        EXPECT_EQ(rtest::to_string(got), want);
        rtest::bytes serial;
        ASSERT_TRUE(out.read_exact(serial, want.size(), 5000));
        EXPECT_EQ(rtest::to_string(serial), want);
    }
    EXPECT_TRUE(root.wait_command("io_set 4 1", 2000));
    EXPECT_EQ(root.nvtmp_get("gpslatitude"), "3958.123456");
    EXPECT_EQ(root.nvtmp_get("gpslotitudewe"), "W");

    // Position and degrees queries read a fresh burst each.
    EXPECT_EQ(query(GPS_MSG_POSITION_QUERY), "091226 083559.00 3958.123456 11623.456789 2 3");
    // The whole degrees stay and the minutes are divided by 60: 3958.123456 is 39 + 58.123456 / 60
    // = 39.968724. The longitude is worked out the same way and is negative for west.
    EXPECT_EQ(query(GPS_MSG_DEGREES_QUERY), "39.968724,-116.390946 43");
    struct stat st;
    ASSERT_EQ(::stat(root.path("/tmp/dodtu").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(GnssdProgram, ReceiverAt38400IsLeftAsItIs)
{
    ReceiverSim rx(38400);
    root.nvram_set("gps_en", "3");  // receiver and /tmp/dodtu only
    root.nvram_set("gps_priproto", "0");
    root.nvtmp_set("gpshas", "1");
    root.nvtmp_set("serial_gps", rx.path());
    start();
    ASSERT_TRUE(root.wait_log("Init G ok", 20000)) << root.messages();
    EXPECT_TRUE(root.wait_log("switch gps pro", 2000));
    // The setting was 0 before the start, so the daemon itself stored the 1.
    EXPECT_EQ(root.nvram_get("gps_priproto"), "1");
    ASSERT_TRUE(root.wait_file("/tmp/dodtu", 5000));
    EXPECT_EQ(query(GPS_MSG_POSITION_QUERY), "091226 083559.00 3958.123456 11623.456789 2 3");
    // A receiver that already answers at 38400 must not be sent a single configuration byte.
    EXPECT_TRUE(rx.received().empty());
    // No fix now: the last answer again.
    std::string nofix = kBurst;
    // Turns the first ",A," of the burst, valid, into ",V,", no fix. The query before this one
    // matters: it left the answer that the daemon now falls back on.
    nofix.replace(nofix.find(",A,"), 3, ",V,");
    rx.set_burst(nofix);
    EXPECT_EQ(query(GPS_MSG_POSITION_QUERY), "091226 083559.00 3958.123456 11623.456789 2 3");
    EXPECT_TRUE(root.wait_log("GPS get backup", 2000));
}

TEST_F(GnssdProgram, SilentReceiverEndsTheDaemon)
{
    ReceiverSim rx(4800);  // answers at no rate the daemon tries
    root.nvram_set("gps_en", "1");
    root.nvtmp_set("gpshas", "1");
    root.nvtmp_set("serial_gps", rx.path());
    start();
    ASSERT_TRUE(root.wait_log("GPS INIT ERROR", 30000)) << root.messages();
    // The final error is already logged, so the timeouts of all five attempts, gps0 to gps4, must
    // be there and a short wait will do.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(root.wait_log("gps" + std::to_string(i) + " init timeout", 100));
    // The socket file must not exist, as the daemon gives up before it offers the service.
    EXPECT_FALSE(root.exists("/tmp/dodtu"));
}

TEST_F(GnssdProgram, DisabledWithoutReceiverInReportMode)
{
    root.nvram_set("gps_en", "1");
    root.nvtmp_set("gpshas", "0");
    start();
    ASSERT_TRUE(root.wait_log("GPS disable", 5000));
    EXPECT_FALSE(root.exists("/tmp/dodtu"));
}

TEST_F(GnssdProgram, PlatformSourceWithoutReceiverPort)
{
    // Neither gpshas nor serial_gps is set: the burst comes from the file, and the bare $GPEND
    // line ends it without becoming part of it.
    root.nvram_set("gps_en", "3");
    root.write_file("/tmp/.gps_nmea", kBurst + "$GPEND\n");
    start();
    ASSERT_TRUE(root.wait_file("/tmp/dodtu", 5000));
    EXPECT_EQ(query(GPS_MSG_POSITION_QUERY), "091226 083559.00 3958.123456 11623.456789 2 3");
    root.write_file("/tmp/.gps_nmea", "$GNRMC,1,V,,,,,,,010101,,,N*00\r\n$GPEND\n");
    // The daemon holds one last answer for both kinds of query. This degrees query finds no fix,
    // so it gets the position text stored by the query before it.
    EXPECT_EQ(query(GPS_MSG_DEGREES_QUERY), "091226 083559.00 3958.123456 11623.456789 2 3");
}

TEST_F(GnssdProgram, NoAnswerEverGivenClosesTheQuery)
{
    root.nvram_set("gps_en", "3");
    // The only burst ever offered has no fix, so there is no earlier answer to repeat.
    root.write_file("/tmp/.gps_nmea", "$GNRMC,1,V,,,,,,,010101,,,N*00\r\n$GPEND\n");
    start();
    ASSERT_TRUE(root.wait_file("/tmp/dodtu", 5000));
    // With nothing stored the daemon closes the connection without sending a byte, and query()
    // reports just the mark.
    EXPECT_EQ(query(GPS_MSG_POSITION_QUERY), "<closed>");
    EXPECT_TRUE(root.wait_log("Invalid Gps", 2000));
}

}  // namespace
