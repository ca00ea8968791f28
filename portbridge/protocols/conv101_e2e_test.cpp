// The real portbridge binary as an IEC 101/104 converter (server type 10): a
// scripted IEC 104 master on loopback TCP, a scripted IEC 101 station on the
// other end of the serial pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocols/conv101_testkit.h"
#include "tests/support/harness.h"

namespace {

using conv101_kit::hex;
using conv101_kit::text;
using rtest::bytes;

class ConverterBinary : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    rtest::Pty station;
    rtest::Program prog{root, rtest::binary_path("portbridge")};
    rtest::Conn master;
    int port = 0;

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "6");
        root.nvram_set("lan_ipaddr", "127.0.0.1");
        root.nvram_set("dtu_inval", "20");
        root.nvram_set("dtu_mtu", "1024");
        root.nvtmp_set("serial_data", station.slave_path());
        const char* lengths[][2] = {{"dtu_lkaddr_101", "1"},  {"dtu_addlen_101", "2"}, {"dtu_rsnlen_101", "2"},
                                    {"dtu_publen_101", "2"}, {"dtu_ifolen_101", "2"}, {"dtu_rsnlen_104", "2"},
                                    {"dtu_publen_104", "2"}, {"dtu_ifolen_104", "3"}};
        for (auto& kv : lengths) root.nvram_set(kv[0], kv[1]);
    }

    // Server type 10: the master connects to the router.
    void serve()
    {
        port = rtest::free_tcp_port();
        root.nvram_set("dtu_mode", "2");
        root.nvram_set("dtu_servmode", "10");
        root.nvram_set("dtu_servport", std::to_string(port));
        ASSERT_TRUE(prog.start());
        ASSERT_TRUE(root.wait_log("TCP Server Listen ANY:" + std::to_string(port), 10000)) << root.messages();
        master = rtest::tcp_connect(port, 5000);
        ASSERT_TRUE(master.valid());
    }

    // Client type 12: the router dials the master.
    void dial(rtest::TcpListener& centre)
    {
        root.nvram_set("dtu_mode", "1");
        root.nvram_set("dtu_conn_mode", "1");
        root.nvram_set("dtu_cli_redialtm", "3");
        root.nvram_set("dtu_cli_redialivl", "1");
        root.nvram_set("dtu_cli_redialwait", "1");
        root.nvram_set("dtu_clientmode", "12,dev1,0,127.0.0.1," + std::to_string(centre.port()) + ",1,,,1,0,1;");
        ASSERT_TRUE(prog.start());
        master = centre.accept(10000);
        ASSERT_TRUE(master.valid()) << root.messages();
        ASSERT_TRUE(root.wait_log("(1)TCP Connected", 5000)) << root.messages();
    }
    void TearDown() override { prog.stop(); }

    std::string from_station(size_t n)
    {
        bytes b;
        station.read_exact(b, n, 5000);
        return text(b);
    }
    std::string from_master(size_t n)
    {
        bytes b;
        master.read_exact(b, n, 5000);
        return text(b);
    }
    // The station's frames are chunked by line silence: a pause well past
    // dtu_inval ends a chunk.
    void station_send(const std::string& hexbytes)
    {
        station.write(hex(hexbytes));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
};

TEST_F(ConverterBinary, ServerStartUpDataCommandsAndTests)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    // Start from the master: STARTDT act is confirmed at once and polls
    // the station's link.
    master.send(hex("68 04 07 00 00 00"));
    ASSERT_EQ(from_master(6), "68 04 0B 00 00 00") << root.messages();
    ASSERT_EQ(from_station(6), "10 49 01 00 4A 16") << root.messages();
    station_send("10 0B 01 00 0C 16");  // status of link
    ASSERT_EQ(from_station(6), "10 40 01 00 41 16");
    station_send("10 00 01 00 01 16");  // ACK of the reset
    ASSERT_EQ(from_master(6), "68 04 01 00 00 00");

    // Spontaneous points from the station: confirmed, then sent as I-format.
    station_send("68 0F 0F 68 53 01 00 01 02 03 00 01 00 01 00 01 02 00 00 5F 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(20), "68 12 00 00 00 00 01 02 03 00 01 00 01 00 00 01 02 00 00 00");

    // A command from the master in two TCP segments, then a second one
    // joined with a test frame in one segment.
    const bytes cmd = hex("68 0E 02 00 04 00 2D 01 06 00 01 00 01 60 00 81");
    master.send(bytes(cmd.begin(), cmd.begin() + 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    master.send(bytes(cmd.begin() + 7, cmd.end()));
    EXPECT_EQ(from_station(18), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 01 60 81 5B 16");
    master.send(hex("68 0E 04 00 04 00 2E 01 06 00 01 00 02 60 00 82 68 04 43 00 00 00"));
    EXPECT_EQ(from_station(18), "68 0C 0C 68 43 01 00 2E 01 06 00 01 00 02 60 82 5E 16");
    EXPECT_EQ(from_master(6), "68 04 83 00 00 00");  // TESTFR con

    // The station's activation confirmation cut across two serial chunks.
    station_send("68 0C 0C 68 53 01 00 2D 01 07 00");
    station_send("01 00 01 60 81 6C 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(16), "68 0E 02 00 04 00 2D 01 07 00 01 00 01 60 00 81");

    // Reset from the station: ACK to it, STARTDT act to the master.
    station_send("10 40 01 00 41 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(6), "68 04 07 00 00 00");
}

// What a standard master and a balanced station need to hold their links:
// the station's link test is confirmed, a command from a master with an
// originator address gets through and its negative confirmation comes back
// as one, user data that is not converted is still confirmed to the station,
// and STOPDT is confirmed without stopping the data.
TEST_F(ConverterBinary, StandardPeersHoldTheirLinks)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    master.send(hex("68 04 07 00 00 00"));
    ASSERT_EQ(from_master(6), "68 04 0B 00 00 00") << root.messages();
    ASSERT_EQ(from_station(6), "10 49 01 00 4A 16");

    station_send("10 52 01 00 53 16");  // test function of link
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");

    // Single command from originator 3; the station's ACK acknowledges it.
    master.send(hex("68 0E 00 00 00 00 2D 01 06 03 01 00 01 60 00 81"));
    EXPECT_EQ(from_station(18), "68 0C 0C 68 43 01 00 2D 01 06 03 01 00 01 60 81 5E 16");
    station_send("10 00 01 00 01 16");
    EXPECT_EQ(from_master(6), "68 04 01 00 02 00");

    // The station refuses it: negative activation confirmation to originator 3.
    station_send("68 0C 0C 68 73 01 00 2D 01 47 03 01 00 01 60 81 CF 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(16), "68 0E 00 00 02 00 2D 01 47 03 01 00 01 60 00 81");

    // A short float with time tag is not converted, but confirmed.
    station_send("68 17 17 68 53 01 00 24 01 03 00 01 00 01 40 00 00 80 3F 00 00 00 0A 0C 12 0C 1A CB 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_TRUE(root.wait_log("(1)not converted: TI 36 cause 3", 5000)) << root.messages();

    // STOPDT and TESTFR confirmed; the next point still crosses.
    master.send(hex("68 04 13 00 00 00"));
    EXPECT_EQ(from_master(6), "68 04 23 00 00 00");
    master.send(hex("68 04 43 00 00 00"));
    EXPECT_EQ(from_master(6), "68 04 83 00 00 00");
    station_send("68 0C 0C 68 73 01 00 01 01 03 00 01 00 05 00 01 80 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(16), "68 0E 02 00 02 00 01 01 03 00 01 00 05 00 00 01");
}

// Commands the station never answers are still acknowledged to the master:
// at once after eight, and the ninth t2 (10 s) after it arrived, from the
// loop's tick.
TEST_F(ConverterBinary, UnansweredCommandsAreAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(serve());
    master.send(hex("68 04 07 00 00 00"));
    ASSERT_EQ(from_master(6), "68 04 0B 00 00 00") << root.messages();
    ASSERT_EQ(from_station(6), "10 49 01 00 4A 16");
    for (uint32_t ns = 0; ns < 9; ++ns) {
        bytes cmd = hex("68 0E 00 00 00 00 2D 01 06 00 01 00 01 60 00 81");
        cmd[2] = static_cast<uint8_t>(ns << 1);
        master.send(cmd);
        EXPECT_EQ(from_station(18), "68 0C 0C 68 43 01 00 2D 01 06 00 01 00 01 60 81 5B 16") << ns;
    }
    EXPECT_EQ(from_master(6), "68 04 01 00 10 00");  // N(R) 8
    bytes late;
    ASSERT_TRUE(master.read_exact(late, 6, 30000)) << root.messages();
    EXPECT_EQ(text(late), "68 04 01 00 12 00");  // N(R) 9
}

TEST_F(ConverterBinary, ClientInterrogation)
{
    rtest::TcpListener centre;
    ASSERT_NO_FATAL_FAILURE(dial(centre));
    station_send("10 40 01 00 41 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    EXPECT_EQ(from_master(6), "68 04 07 00 00 00");

    // End of initialisation from the master: counters zeroed, S-format back.
    master.send(hex("68 0E 08 00 06 00 46 01 04 00 01 00 00 00 00 00"));
    EXPECT_EQ(from_master(6), "68 04 01 00 00 00");

    // General interrogation: activation down, confirmation answered only,
    // interrogated points and the termination up.
    master.send(hex("68 0E 00 00 02 00 64 01 06 00 01 00 00 00 00 14"));
    EXPECT_EQ(from_station(18), "68 0C 0C 68 43 01 00 64 01 06 00 01 00 00 00 14 C4 16");
    station_send("68 0C 0C 68 53 01 00 64 01 07 00 01 00 00 00 14 D5 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    station_send("68 0F 0F 68 53 01 00 01 02 14 00 01 00 01 00 01 02 00 00 70 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    station_send("68 0C 0C 68 53 01 00 64 01 0A 00 01 00 00 00 14 D8 16");
    EXPECT_EQ(from_station(6), "10 00 01 00 01 16");
    // N(R) 2: the end of initialisation and the activation.
    EXPECT_EQ(from_master(20 + 16),
              "68 12 00 00 04 00 01 02 14 00 01 00 01 00 00 01 02 00 00 00 "
              "68 0E 02 00 04 00 64 01 0A 00 01 00 00 00 00 14");
}

}  // namespace
