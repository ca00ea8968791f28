/*
 * Plays the caster on the loopback address to check what a mount and a source table fetch send,
 * log and leave behind. A call that waits for an answer runs on a second thread through
 * std::async, because the test thread has to read the request before it answers; get() then waits
 * for the call to end. Each TCP listener is created before the client connects, so the connection
 * can complete before accept is called.
 */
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

// The text after Basic is the Base64 of "user:pass", so it must change together with the account
// and password set in SetUp.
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
    // The answer leaves by the socket that got the request, since a connected UDP socket takes
    // datagrams from its peer alone.
    ASSERT_TRUE(caster.send_to(from, rtest::to_bytes("ICY 200 OK\r\n")));
    EXPECT_EQ(mounted.get(), 1);
    EXPECT_TRUE(root.wait_log("ntripclient mount successfully!", 2000));
    ::close(fd);
}

TEST_F(Ntrip, MountAnswers)
{
    // The first answer needs an explicit length because it holds a NUL byte: 12 characters of
    // status line and the 3 bytes D3 00 13 make 15.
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
    // The kernel completed the handshake, so the connection can still be accepted after the
    // client's close, and any request sent before it would be readable here.
    auto conn = srv.accept(5000);
    EXPECT_TRUE(conn.read_some(200).empty());
}

TEST_F(Ntrip, SourceTableFetch)
{
    const std::string head = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // The order matters: the last two cases expect the list stored by the first, since a failed
    // fetch must leave ntriplist as it was.
    const struct {
        const char* what;
        std::string answer;  // empty: the caster closes without a word
        std::string list;    // ntriplist afterwards
        const char* log;
    } cases[] = {
        {"UTF-8 station names reach the list",
         head + "STR;SAO1;S\xC3\xA3o Paulo;RTCM 3.2\r\nSTR;MUC1;M\xC3\xBCnchen\r\nENDSOURCETABLE\r\n",
         "STR;SAO1;S\xC3\xA3o Paulo;RTCM 3.2%STR;MUC1;M\xC3\xBCnchen%", "ntriplist flash successfully"},
        {"no table: the list stays", "HTTP/1.0 401 Unauthorized\r\n\r\n", "STR;SAO1;S\xC3\xA3o Paulo;RTCM 3.2%STR;MUC1;M\xC3\xBCnchen%",
         "rec msg err!"},
        {"end of data is no receive error", "", "STR;SAO1;S\xC3\xA3o Paulo;RTCM 3.2%STR;MUC1;M\xC3\xBCnchen%", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A length in characters, not lines; cutting the log there keeps an earlier case's message
        // from satisfying this one.
        const size_t lines = root.messages().size();
        rtest::TcpListener srv;
        auto fetched = std::async(std::launch::async,
                                  [&] { ntrip_fetch_sourcetable(GPS_PROTO_TCP, "127.0.0.1", srv.port(), &d.caster_addr); });
        auto conn = srv.accept(5000);
        ASSERT_TRUE(conn.valid());
        char want[256];
        const int len = ntrip_sourcetable_request(want, sizeof want);
        rtest::bytes req;
        ASSERT_TRUE(conn.read_exact(req, static_cast<size_t>(len), 5000));  // all of it: no reset at the close
        EXPECT_EQ(rtest::to_string(req), std::string(want, static_cast<size_t>(len)));
        if (c.answer.empty()) {
            conn.close();
        } else {
            conn.send(c.answer);
        }
        fetched.get();
        EXPECT_EQ(root.nvtmp_get("ntriplist"), c.list);
        const std::string log = root.messages().substr(lines);
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // Holds for each case: the expected "rec msg err!" does not contain this text.
        EXPECT_EQ(log.find("rec err!"), std::string::npos) << log;
    }
}

}  // namespace
