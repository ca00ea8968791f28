/*
 * Exercises the link helpers over real loopback sockets, one test for each protocol. The UDP test
 * proves that the socket hears its peer and drops a stranger; the TCP test checks the socket
 * options, a short transfer, a refused port and a name that cannot resolve. Log lines are part of
 * what is checked, so the private root is entered and its log level set before the first
 * connection.
 */
#include "gnssd/net.h"

#include "gnssd/gnssd.h"

#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(GnssNet, UdpLinkTalksToItsPeerOnly)
{
    rtest::UdpPeer peer, stranger;
    struct sockaddr_in addr;
    const int fd = gps_net_open(GPS_PROTO_UDP, "127.0.0.1", peer.port(), &addr);
    ASSERT_GE(fd, 0);
    // A plain write reaches the peer: the socket is connected.
    ASSERT_EQ(gps_net_send(GPS_PROTO_UDP, fd, "hello", 5, &addr), 5);
    int from = 0;
    EXPECT_EQ(rtest::to_string(peer.recv(5000, &from)), "hello");
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len), 0);
    // The system picked this port; both senders need it to address the socket.
    const int port = ntohs(local.sin_port);
    // The stranger sends first: without the peer filter its datagram would be read first and the
    // comparison with "real" would fail.
    ASSERT_TRUE(stranger.send_to(port, rtest::to_bytes("forged")));
    ASSERT_TRUE(peer.send_to(port, rtest::to_bytes("real")));
    struct pollfd p = {fd, POLLIN, 0};
    // The socket is non-blocking, so a read before arrival would fail at once.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    const ssize_t n = gps_net_recv(GPS_PROTO_UDP, fd, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "real");
    EXPECT_LT(gps_net_recv(GPS_PROTO_UDP, fd, buf, sizeof buf), 0);  // nothing else queued
    ::close(fd);
}

TEST(GnssNet, TcpConnectAndFailures)
{
    rtest::PrivateRoot root;
    root.enter();
    // The "Got ip" and "Connected" lines awaited below are logged at level 6.
    root.nvram_set("syslog_pri_ur", "7");
    rtest::TcpListener srv;
    struct sockaddr_in addr;
    const int fd = gps_net_open(GPS_PROTO_TCP, "localhost", srv.port(), &addr);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(root.wait_log("Got ip:127.0.0.1", 2000));
    EXPECT_TRUE(root.wait_log("Connected", 2000));
    auto c = srv.accept(5000);
    ASSERT_TRUE(c.valid());
    // Keep-alive 60/30/5 and no Nagle: a frame leaves at once instead of
    // waiting for the acknowledgement of the one before.
    const struct {
        int level, opt, want;
        const char* what;
    } opts[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive"}, {IPPROTO_TCP, TCP_KEEPIDLE, 60, "idle"},
                {IPPROTO_TCP, TCP_KEEPINTVL, 30, "interval"}, {IPPROTO_TCP, TCP_KEEPCNT, 5, "probes"},
                {IPPROTO_TCP, TCP_NODELAY, 1, "no delay"}};
    for (const auto& o : opts) {
        int v = -1;
        socklen_t vl = sizeof v;
        ASSERT_EQ(::getsockopt(fd, o.level, o.opt, &v, &vl), 0);
        // On/off options may read back as any non-zero number, so those with want 1 are reduced to
        // 1, while 60, 30 and 5 must match exactly.
        EXPECT_EQ(v != 0 ? (o.want == 1 ? 1 : v) : 0, o.want) << o.what;
    }
    ASSERT_EQ(gps_net_send(GPS_PROTO_TCP, fd, "abc", 3, &addr), 3);
    rtest::bytes got;
    ASSERT_TRUE(c.read_exact(got, 3, 5000));
    ::close(fd);
    EXPECT_LT(gps_net_open(GPS_PROTO_TCP, "127.0.0.1", rtest::free_tcp_port(), &addr), 0);
    // The refusal can surface in connect itself or later as the socket's pending error, so either
    // text will do.
    EXPECT_TRUE(root.wait_log("getsockopt error", 2000) || root.wait_log("connect error", 100));
    // The .invalid domain is reserved and never resolves.
    EXPECT_LT(gps_net_open(GPS_PROTO_TCP, "no-such-host.invalid", 1, &addr), 0);
    EXPECT_TRUE(root.wait_log("Get host error", 2000));
    root.leave();
}

}  // namespace
