#include "gnssd/ntrip.h"

#include "gnssd/net.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <unistd.h>

namespace {

class Ntrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("ntrip_account", "user");
        root.nvram_set("ntrip_password", "pass");
        root.nvram_set("ntrip_mountpoint", "RTCM32");
    }
    void TearDown() override { root.leave(); }
    rtest::PrivateRoot root;
    gnss_daemon d;
};

const std::string kRequest =
    "GET /RTCM32 HTTP/1.0\r\nUser-Agent: NTRIP gnssd/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n";

TEST_F(Ntrip, ClientMountsOverUdpThroughAConnectedSocket)
{
    rtest::UdpPeer caster;
    const int fd = gps_net_open(GPS_PROTO_UDP, "127.0.0.1", caster.port(), &d.caster_addr);
    ASSERT_GE(fd, 0);
    auto mounted = std::async(std::launch::async, [&] { return ntrip_client_mount(&d, fd, GPS_PROTO_UDP); });
    int from = 0;
    EXPECT_EQ(rtest::to_string(caster.recv(5000, &from)), kRequest);
    ASSERT_TRUE(caster.send_to(from, rtest::to_bytes("ICY 200 OK\r\n")));
    EXPECT_EQ(mounted.get(), 1);
    EXPECT_TRUE(root.wait_log("ntripclient mount successfully!", 2000));
    ::close(fd);
}

TEST_F(Ntrip, MountAnswers)
{
    const struct {
        const char* what;
        std::string answer;
        int want;
        const char* log;
    } cases[] = {
        {"ICY with data behind it", std::string("ICY 200 OK\r\n\xD3\x00\x13", 15) + std::string(22, 'x'), 1, nullptr},
        {"refused", "HTTP/1.0 401 Unauthorized\r\n\r\n", 0, "cann't find ICY 200 OK!"},
        {"closed without a word", "", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtest::TcpListener srv;
        const int fd = gps_net_open(GPS_PROTO_TCP, "127.0.0.1", srv.port(), &d.caster_addr);
        ASSERT_GE(fd, 0);
        auto conn = srv.accept(5000);
        auto mounted = std::async(std::launch::async, [&] { return ntrip_client_mount(&d, fd, GPS_PROTO_TCP); });
        rtest::bytes req;
        ASSERT_TRUE(conn.read_exact(req, kRequest.size(), 5000));
        EXPECT_EQ(rtest::to_string(req), kRequest);
        if (c.answer.empty()) {
            conn.close();
        } else {
            conn.send(c.answer);
        }
        EXPECT_EQ(mounted.get(), c.want);
        if (c.log) {
            EXPECT_TRUE(root.wait_log(c.log, 2000));
        }
        ::close(fd);
    }
}

TEST_F(Ntrip, NoRequestNothingSent)
{
    root.nvram_set("ntrip_mountpoint", "");
    rtest::TcpListener srv;
    const int fd = gps_net_open(GPS_PROTO_TCP, "127.0.0.1", srv.port(), &d.caster_addr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ntrip_client_mount(&d, fd, GPS_PROTO_TCP), -1);
    ::close(fd);
    auto conn = srv.accept(5000);
    EXPECT_TRUE(conn.read_some(200).empty());
}

}  // namespace
