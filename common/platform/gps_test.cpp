/*
 * Tests the GNSS socket client against a listener that the test opens below a private root. The
 * encoder is checked on plain buffers first, then a query and a GGA sentence travel over a real
 * stream socket. One thread is enough, since the backlog holds the connection and the socket
 * buffer holds the small message until accept and read come. The last test covers the WAN flag
 * file and the LED notice record.
 */
#include "common/platform/gps.h"

#include "common/platform/wan.h"
#include "tests/support/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

TEST(GpsMessage, TypeInHostOrderThenPayload)
{
    uint8_t out[16];
    const char gga[] = "$GPGGA,1";
    // Length 8 leaves out the terminating zero of the text, and the 4-byte type brings the message
    // to 12.
    ASSERT_EQ(gps_client_msg_encode(GPS_MSG_GGA, gga, 8, out, sizeof out), 12);
    int32_t type;
    std::memcpy(&type, out, 4);
    EXPECT_EQ(type, GPS_MSG_GGA);
    EXPECT_EQ(std::memcmp(out + 4, gga, 8), 0);
    // A null payload is accepted when the length is 0, and a capacity of 4 is then an exact fit.
    EXPECT_EQ(gps_client_msg_encode(GPS_MSG_POSITION_QUERY, nullptr, 0, out, 4), 4);
    // Never past the buffer; bad lengths refused.
    EXPECT_EQ(gps_client_msg_encode(GPS_MSG_GGA, gga, 8, out, 11), -1);
    EXPECT_EQ(gps_client_msg_encode(GPS_MSG_GGA, gga, -1, out, sizeof out), -1);
    EXPECT_EQ(gps_client_msg_encode(GPS_MSG_GGA, nullptr, 3, out, sizeof out), -1);
}

class GpsSocket : public ::testing::Test {
protected:
    void SetUp() override { root.enter(); }
    // The GNSS service's listening socket, below the private root.
    int listen_service()
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = root.path("/tmp/dodtu");
        // Copying one byte less than the array holds leaves its last zero in place, so the path
        // stays terminated.
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
        return fd;
    }
    rtest::PrivateRoot root;
};

TEST_F(GpsSocket, QueryAndGgaReachTheService)
{
    EXPECT_LT(gps_user_connect(), 0);  // service not running
    EXPECT_LT(sendggamsgtogps("$GPGGA", 6), 0);

    int srv = listen_service();
    ASSERT_GE(srv, 0);
    int q = gps_user_connect();
    ASSERT_GE(q, 0);
    rtest::Conn c(::accept(srv, nullptr, nullptr));
    rtest::bytes got;
    ASSERT_TRUE(c.read_exact(got, 4, 5000));
    int32_t type;
    std::memcpy(&type, got.data(), 4);
    EXPECT_EQ(type, GPS_MSG_POSITION_QUERY);
    // The answer comes back on the same descriptor.
    ASSERT_TRUE(c.send(std::string("20240101 120000 1.0 2.0 4 3", 28)));
    char answer[64] = {};
    // The answer is 27 characters plus the terminating zero, which is why it can be compared as a
    // C string below.
    EXPECT_EQ(::read(q, answer, sizeof answer), 28);
    EXPECT_STREQ(answer, "20240101 120000 1.0 2.0 4 3");
    ::close(q);

    const std::string gga = "$GPGGA,120000.00,3000.0000,N,12000.0000,E,1,08,1.0,10.0,M,0.0,M,,*6A\r\n";
    int g = sendggamsgtogps(gga.data(), static_cast<int>(gga.size()));
    ASSERT_GE(g, 0);
    rtest::Conn c2(::accept(srv, nullptr, nullptr));
    ASSERT_TRUE(c2.read_exact(got, 4 + gga.size(), 5000));
    std::memcpy(&type, got.data(), 4);
    EXPECT_EQ(type, GPS_MSG_GGA);
    EXPECT_EQ(std::string(got.begin() + 4, got.end()), gga);
    ::close(g);
    ::close(srv);

    EXPECT_LT(sw_noti_connect(""), 0);
    // The path is 201 characters before the root is put in front, more than sun_path can hold.
    EXPECT_LT(sw_noti_connect(std::string(200, 'x').insert(0, "/").c_str()), 0);
}

TEST_F(GpsSocket, WanFlagFileAndLedNoticeRecord)
{
    EXPECT_TRUE(check_wan_link());  // no flag file: up
    root.set_wan_up(false);
    EXPECT_FALSE(check_wan_link());
    root.set_wan_up(true);
    EXPECT_TRUE(check_wan_link());

    // The loop sends the notice on every pass; only changes are passed on.
    for (int code : {8, 8, 8, 7, 7, 8}) belled_not(code);
    // Six notices give three records; the last 8 counts again because a 7 came between.
    EXPECT_EQ(root.commands(), (std::vector<std::string>{"belled_not 8", "belled_not 7", "belled_not 8"}));
    EXPECT_EQ(root.read_file("/tmp/.led_notice"), "8\n");
}

}  // namespace
