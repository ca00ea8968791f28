// The forwarders inside the real portbridge binary: serial chunks on a
// pseudo-terminal, a stand-in GNSS service on the private root's /tmp/dodtu
// and a TCP client of a plain server that shows what goes on to the links.
#include "gnss/forward_testkit.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace gnss_testkit;

class ForwarderBinary : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty pty;
    rtest::Program prog{root, rtest::binary_path("portbridge")};
    int port = 0;

    void start_with(const std::string& csmodel, const std::string& ggamodel)
    {
        port = rtest::free_tcp_port();
        root.nvram_set("syslog_pri_ur", "6");
        root.nvram_set("dtu_mode", "2");
        root.nvram_set("dtu_servmode", "5");
        root.nvram_set("dtu_servport", std::to_string(port));
        root.nvram_set("dtu_inval", "20");
        root.nvram_set("dtu_mtu", "1024");
        root.nvram_set("gps_en", "2");
        root.nvram_set("ntrip_csmodel", csmodel);
        root.nvram_set("ntrip_ggamodel", ggamodel);
        root.nvtmp_set("serial_data", pty.slave_path());
        ASSERT_TRUE(prog.start());
        ASSERT_TRUE(root.wait_log("Seial INIT", 10000)) << root.messages();
    }
    void TearDown() override { prog.stop(); }
};

TEST_F(ForwarderBinary, RtcmFramesGoToTheServiceOtherDataToTheLinks)
{
    GnssListener gnss(root.path("/tmp/dodtu"), false);
    start_with("2", "0");
    rtest::Conn c = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(root.wait_log("(1)Connect 127.0.0.1:", 5000));

    const bytes f1 = rtcm1005(2003, 11111111, -2222222, 33333333);
    const bytes f2 = rtcm1005(17, -5, 6, 123456789);
    bytes two = f1;
    two.insert(two.end(), f2.begin(), f2.end());
    ASSERT_TRUE(pty.write(two));  // one chunk, two frames
    auto conns = gnss.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    bool clean = false;
    auto msgs = split_rtcm_messages(conns[0], &clean);
    EXPECT_TRUE(clean);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(bytes(msgs[0].begin() + 4, msgs[0].end()), f1);
    EXPECT_EQ(bytes(msgs[1].begin() + 4, msgs[1].end()), f2);

    // A chunk without frames is cached for the links as usual.
    ASSERT_TRUE(pty.write("plain data"));
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 10, 5000));
    EXPECT_EQ(rtest::to_string(got), "plain data");
    EXPECT_EQ(gnss.connections(2).size(), 2u);  // it was offered to the service first
}

TEST_F(ForwarderBinary, GgaGoesToTheServiceAndIsTakenFromTheChunk)
{
    GnssListener gnss(root.path("/tmp/dodtu"), true);
    start_with("1", "1");
    rtest::Conn c = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(root.wait_log("(1)Connect 127.0.0.1:", 5000));

    const std::string gga = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    ASSERT_TRUE(pty.write(gga + "\r\n"));
    auto conns = gnss.connections(1);
    ASSERT_EQ(conns.size(), 1u);
    bytes want = {1, 0, 0, 0};
    want.insert(want.end(), gga.begin(), gga.end());
    EXPECT_EQ(conns[0], want);

    ASSERT_TRUE(pty.write("no position here"));
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 16, 5000));
    EXPECT_EQ(rtest::to_string(got), "no position here");  // the GGA chunk never reached the link
}

}  // namespace
