// The registration protocols through the real portbridge binary: a pty as
// serial port 1 and a scripted centre on loopback for each client type
// (3 ZRTCP, 13 RWZRTCP, 1 ZRUDP, 8 HP over TCP, 9 HP over UDP).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "common/platform/modem.h"
#include "core/bridge_testkit.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

// Runs the built program against a scripted peer and compares the exact bytes on both sides. Each
// test opens its centre first, because the port number goes into the settings row, then run stores
// the row and starts the program. After the registration frame is checked, data goes both ways
// between the pty and the centre. The helpers build the expected frames from one fixed id, and the
// waits run on real time, so their limits are generous.
bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "dev1" as the 11 id bytes of the '{' frames.
const bytes kId = {'d', 'e', 'v', '1', 0, 0, 0, 0, 0, 0, 0};

// The length field 0x16 is the whole frame: 4 header bytes, 11 of id, 4 of address, 2 of port and
// the closing brace make 22. The port goes high byte first, so 5000 is 13 88.
bytes brace_reg(int port)
{
    return cat(cat({0x7B, 0x01, 0x00, 0x16}, kId),
               {0x7F, 0x00, 0x00, 0x01, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0x7B});
}
// Data follows the closing brace and is not counted: with "up" the frame has 18 bytes but its
// length field stays at 16.
bytes udp_frame(uint8_t type, const bytes& data = {})
{
    return cat(cat(cat({0x7B, type, 0x00, 0x10}, kId), {0x7B}), data);
}
// Here the data sits before the closing brace and is counted, since a stream has no datagram
// edges: "xyz" gives 16 + 3 = 19, or 00 13.
bytes tcp_frame(uint8_t type, const bytes& data = {})
{
    int len = static_cast<int>(data.size()) + 16;
    return cat(cat(cat({0x7B, type, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)}, kId), data),
               {0x7B});
}

// type,devid,heartbeat,host,port,enable,reg,heart,number,no_escape,instance,local port
std::string row(int type, int port, int heart, int local_port = 0)
{
    return std::to_string(type) + ",dev1," + std::to_string(heart) + ",127.0.0.1," + std::to_string(port) +
           ",1,,,12345678,0,1," + std::to_string(local_port) + ";";
}

class Registration : public bridgetest::BridgeProcess {
protected:
    void SetUp() override
    {
        seed({.log_level = "7"});
        root.nvram_set("dtu_mode", "1");
    }
    // The settings must be stored before the start. A failed assertion here leaves only this
    // method, and the test itself goes on to its next step.
    void run(const std::string& rows)
    {
        root.nvram_set("dtu_clientmode", rows);
        ASSERT_TRUE(prog.start());
    }
    bytes serial(size_t n)
    {
        bytes got;
        EXPECT_TRUE(pty.read_exact(got, n, 10000));
        return got;
    }
    // Polls for up to 100 * 50 ms = 5 s. The space before REG keeps a word such as UNREG from
    // matching.
    bool registered_in_status()
    {
        for (int i = 0; i < 100; ++i) {
            if (root.read_file("/tmp/.dtu_st").find(" REG\n") != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
};

TEST_F(Registration, ZrtcpRegistersStuffsAndBeats)
{
    rtest::TcpListener centre;
    run(row(3, centre.port(), 1));
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 21, 10000));
    // The digit pairs of 12345678 come last pair first, and the extra 0 widens the 11-byte id to
    // the 12 bytes this frame uses.
    EXPECT_EQ(got, cat(cat({0x78, 0x56, 0x34, 0x12}, cat(kId, {0})), {0x7F, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_TRUE(registered_in_status());

    // Idle: one-byte heartbeats.
    ASSERT_TRUE(c.read_exact(got, 1, 10000));
    EXPECT_EQ(got, bytes{0xFE});

    ASSERT_TRUE(pty.write(bytes{0xFD, 0xFE, 0x41}));
    bytes up;
    // Counts bytes rather than reads, because TCP may split the five bytes or join them with
    // heartbeats.
    while (up.size() < 5) {
        bytes b = c.read_some(10000);
        ASSERT_FALSE(b.empty());
        for (uint8_t x : b)
            if (x != 0xFE) up.push_back(x);  // heartbeats; stuffed data holds no FE
    }
    EXPECT_EQ(up, (bytes{0xFD, 0xED, 0xFD, 0xEE, 0x41}));

    // A stuffed pair that TCP delivers in two pieces.
    ASSERT_TRUE(c.send(bytes{0x30, 0xFD}));
    // Long enough for the two pieces to arrive as separate reads, and well below the second after
    // which a lone FD is delivered as data.
    usleep(100000);
    ASSERT_TRUE(c.send(bytes{0xEE, 0x31}));
    EXPECT_EQ(serial(3), (bytes{0x30, 0xFE, 0x31}));
}

TEST_F(Registration, RwzrtcpReportsTheNetworkText)
{
    // Set before the start, so the first tick after registration already finds a text that differs
    // from the empty one in a new record.
    root.nvtmp_set(at_wmstring(0)[18], "LTE");  // the modem's network text
    root.nvtmp_set("gpslatitude", "3150.12345");
    root.nvtmp_set("gpslatitudens", "N");
    rtest::TcpListener centre;
    // An interval of 60 s keeps heartbeat bytes out of the exact reads below.
    run(row(13, centre.port(), 60));
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    bytes got;
    // Registration and report may arrive together, so both are read as one block; the longitude
    // keys are unset and show their defaults.
    ASSERT_TRUE(c.read_exact(got, 21 + 43, 10000));
    std::string report(got.begin() + 21, got.end());
    EXPECT_EQ(report, "NET:LTE         ,N:3150.12345,E:00000.00000");

    ASSERT_TRUE(pty.write(std::string("hello")));
    ASSERT_TRUE(c.read_exact(got, 5, 10000));
    EXPECT_EQ(rtest::to_string(got), "hello");
    ASSERT_TRUE(c.send(std::string("back")));
    EXPECT_EQ(rtest::to_string(serial(4)), "back");
}

TEST_F(Registration, ZrudpNeedsItsAcknowledgementWithinTenSeconds)
{
    rtest::UdpPeer centre;
    run(row(1, centre.port(), 60));
    int from = 0;
    bytes reg = centre.recv(10000, &from);
    // The row names no local port, and the frame then carries 0.
    ASSERT_EQ(reg, brace_reg(0));
    ASSERT_TRUE(centre.send_to(from, udp_frame(0x81)));
    EXPECT_TRUE(registered_in_status());

    ASSERT_TRUE(pty.write(std::string("up")));
    EXPECT_EQ(centre.recv(10000), cat(udp_frame(0x09), rtest::to_bytes("up")));
    ASSERT_TRUE(centre.send_to(from, udp_frame(0x89, rtest::to_bytes("down"))));
    EXPECT_EQ(rtest::to_string(serial(4)), "down");

    // Unregistered by the centre: the link is reset and registers again,
    // and this time no acknowledgement comes.
    ASSERT_TRUE(centre.send_to(from, udp_frame(0x82)));
    ASSERT_TRUE(root.wait_log("(1)UnReg", 5000));
    EXPECT_EQ(centre.recv(10000, &from), brace_reg(0));
    // The wait is twice the ten-second limit; after the timeout the link registers once more.
    ASSERT_TRUE(root.wait_log("(1)TIMEOUT", 20000));
    EXPECT_EQ(centre.recv(10000), brace_reg(0));
}

TEST_F(Registration, HpOverTcpTakesFramesSplitAndJoined)
{
    rtest::TcpListener centre;
    run(row(8, centre.port(), 60));
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 22, 10000));
    ASSERT_EQ(got.size(), 22u);
    // The port is chosen by the system, so it is taken from bytes 19 and 20 and used to build the
    // frame that all 22 bytes are compared with.
    int port = (got[19] << 8) | got[20];
    EXPECT_NE(port, 0);  // the local port of the connection
    EXPECT_EQ(got, brace_reg(port));

    // Acknowledgement and data joined in one send, then a frame in pieces.
    ASSERT_TRUE(c.send(cat(tcp_frame(0x81), tcp_frame(0x89, rtest::to_bytes("ab")))));
    EXPECT_EQ(rtest::to_string(serial(2)), "ab");
    bytes f = tcp_frame(0x89, rtest::to_bytes("cde"));
    // Three bytes end in the middle of the length field, so the receiver has to keep them before
    // it can know the frame's size.
    ASSERT_TRUE(c.send(bytes(f.begin(), f.begin() + 3)));
    usleep(100000);
    ASSERT_TRUE(c.send(bytes(f.begin() + 3, f.end())));
    EXPECT_EQ(rtest::to_string(serial(3)), "cde");
    EXPECT_TRUE(registered_in_status());

    ASSERT_TRUE(pty.write(std::string("xyz")));
    ASSERT_TRUE(c.read_exact(got, 19, 10000));
    EXPECT_EQ(got, tcp_frame(0x09, rtest::to_bytes("xyz")));
}

TEST_F(Registration, HpOverUdp)
{
    rtest::UdpPeer centre;
    // Picked in advance because it must appear twice: inside the registration frame and as the
    // datagram's source port.
    int local = rtest::free_udp_port();
    run(row(9, centre.port(), 60, local));
    int from = 0;
    EXPECT_EQ(centre.recv(10000, &from), brace_reg(local));
    EXPECT_EQ(from, local);
    ASSERT_TRUE(centre.send_to(from, udp_frame(0x81)));
    // Makes sure the acknowledgement has been handled before data is sent.
    ASSERT_TRUE(root.wait_log("(1)Reg Success", 5000));
    ASSERT_TRUE(centre.send_to(from, udp_frame(0x89, rtest::to_bytes("down"))));
    EXPECT_EQ(rtest::to_string(serial(4)), "down");
    ASSERT_TRUE(pty.write(std::string("up")));
    EXPECT_EQ(centre.recv(10000), cat(udp_frame(0x09), rtest::to_bytes("up")));
}

}  // namespace
