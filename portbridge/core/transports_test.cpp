// Transports against real loopback peers, the UDP server's peer table, and
// the two report files in their exact formats.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <string>

#include "common/platform/clock.h"
#include "core/link_testkit.h"
#include "core/loop.h"
#include "tests/support/harness.h"

namespace {

// Runs each test under its own root directory, with the link records reset before and after it,
// since dtu_self() is shared by the tests. The client() helper fills a slot by hand, as no
// instance start-up does it here.
class Transports : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        linkkit::reset_records();
    }
    void TearDown() override
    {
        linkkit::reset_records();
        // Undoes the manual clock that UdpServer switches on, so that later tests run on real
        // time.
        clock_manual(false);
    }
    // The link number is the slot plus one, which the tests then expect in log lines such as
    // "(1)TCP Connected". Resolving fills l.peer, the address the connect functions use.
    dtu_link& client(int slot, const dtu_trans_ops* trans, int port)
    {
        dtu_link& l = dtu_self().links[slot];
        l.active = 1;
        l.link_no = slot + 1;
        l.trans = trans;
        l.proto = &PLAIN_ops;
        strcpy(l.host, "127.0.0.1");
        l.server_port = port;
        EXPECT_EQ(0, dtu_resolve(&l));
        return l;
    }
    // Waits up to five seconds for a non-blocking connect to end. POLLOUT says only that it has
    // ended, not that it succeeded; tcp_client_check finds that out.
    bool writable(int fd)
    {
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 5000) > 0;
    }
};

TEST_F(Transports, TcpClientConnectsOnlyThroughTheCheck)
{
    root.nvram_set("lan_ipaddr", "127.0.0.1");
    rtest::TcpListener centre;
    dtu_link& l = client(0, &tcp_client_trans, centre.port());
    // A known local port lets the test build the expected status line in full.
    l.local_port = rtest::free_tcp_port();
    int s = tcp_client_connect(&l);
    ASSERT_GE(s, 0);
    EXPECT_EQ(s, l.connecting_fd);
    EXPECT_EQ(-1, l.fd);
    ASSERT_TRUE(writable(s));
    EXPECT_EQ(s, tcp_client_check(&l));
    EXPECT_EQ(-1, l.connecting_fd);
    EXPECT_EQ(s, l.fd);
    EXPECT_EQ(0, l.txq_last) << "stall watchdog armed";
    EXPECT_EQ(l.local_port, ntohs(l.local.sin_port));
    EXPECT_TRUE(root.wait_log("(1)TCP Connected", 5000));
    auto c = centre.accept(5000);
    ASSERT_TRUE(c.valid());

    dtu_write_status();
    // The host was given as a dotted address, so it appears on both sides of the "@": first as the
    // configured host, then as the resolved peer.
    std::string want = "1-1 TCP our>127.0.0.1:" + std::to_string(l.local_port) + " peer>127.0.0.1@127.0.0.1:" +
                       std::to_string(centre.port()) + " NA\n";
    EXPECT_EQ(want, root.read_file("/tmp/.dtu_st"));
    link_close(&l);
    EXPECT_EQ(-1, l.fd);
    EXPECT_EQ(1, l.active) << "client links stay in use in client mode";
}

TEST_F(Transports, TcpClientFailures)
{
    rtest::TcpListener centre;
    dtu_link& l = client(0, &tcp_client_trans, centre.port());
    // An empty value, a name and an octet above 255 cannot serve as a bind address. Each must fail
    // before a connect starts and leave no descriptor behind.
    for (const char* lan : {"", "router", "300.1.1.1"}) {
        root.nvram_set("lan_ipaddr", lan);
        EXPECT_EQ(-1, tcp_client_connect(&l)) << lan;
        EXPECT_EQ(-1, l.connecting_fd);
    }
    EXPECT_TRUE(root.wait_log("bad my addr", 5000));

    // Nothing listens on the port: the check reports the refused connect.
    root.nvram_set("lan_ipaddr", "127.0.0.1");
    l.server_port = rtest::free_tcp_port();
    // The connect uses l.peer and not server_port, so the new port takes effect only after
    // resolving again.
    dtu_resolve(&l);
    int s = tcp_client_connect(&l);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(writable(s));
    EXPECT_EQ(-1, tcp_client_check(&l));
    EXPECT_EQ(-1, l.connecting_fd);
    EXPECT_EQ(-1, l.fd);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_TRUE(root.wait_log("getsockopt err 111", 5000));
}

TEST_F(Transports, UdpClientReportsTheWanAddress)
{
    root.nvtmp_set("wan_ipaddr", "10.64.1.2");
    rtest::UdpPeer centre;
    // Slot 1 makes this link number 2, hence "(2)" in the log.
    dtu_link& l = client(1, &udp_client_trans, centre.port());
    // A wildcard-bound socket connected to loopback reads back 127.0.0.1;
    // the WAN address stands in only for 0.0.0.0.
    ASSERT_GE(udp_client_open(&l), 0);
    EXPECT_TRUE(root.wait_log("(2)UDP Connected", 5000));
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &l.local.sin_addr, a, sizeof a);
    EXPECT_STREQ("127.0.0.1", a);
    // The zero byte and 0xFF show that the payload is sent by length and not as text.
    const uint8_t d[] = {0, 1, 2, 0xFF};
    EXPECT_EQ(0, dtu_net_send(&l, d, 4));
    int from = 0;
    EXPECT_EQ(rtest::bytes(d, d + 4), centre.recv(5000, &from));
    EXPECT_EQ(-1, l.txq_last) << "no stall watchdog on UDP";
}

TEST_F(Transports, ResolveDottedAndNames)
{
    sockaddr_in a;
    EXPECT_EQ(0, dtu_resolve("10.1.2.3", 502, &a));
    EXPECT_EQ(htonl(0x0A010203), a.sin_addr.s_addr);
    EXPECT_EQ(htons(502), a.sin_port);
    EXPECT_EQ(AF_INET, a.sin_family);
    EXPECT_EQ(0, dtu_resolve("localhost", 7, &a));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a.sin_addr.s_addr);
    EXPECT_TRUE(root.wait_log("Resolved: localhost[127.0.0.1]", 5000));
    // The .invalid top-level domain is reserved, so this lookup fails on any proper resolver.
    EXPECT_EQ(-1, dtu_resolve("no-such-host.invalid", 7, &a));
    EXPECT_TRUE(root.wait_log("Get host no-such-host.invalid error", 5000));
}

TEST_F(Transports, KeepAliveSettings)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // An interval of 0 selects the default idle time of 60 seconds; a given interval, 25 below, is
    // used as it stands.
    set_tcp_keepalive(s, 0);
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    EXPECT_EQ(60, v);
    set_tcp_keepalive(s, 25);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(25, v);
    getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
    EXPECT_EQ(3, v);
    getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(1, v);
    ::close(s);
}

// Opens a UDP server as instance 2, whose setting and status file end in 1 (dtu_servport1,
// .dtu_st1) while its counter file ends in 2. Time moves only through clock_advance_ms, which
// gives the tests control over the first-seen stamps.
class UdpServer : public Transports {
protected:
    int port = 0;
    int sock = -1;
    void SetUp() override
    {
        Transports::SetUp();
        // Must come after the base set-up and before the first datagram, so that all stamps come
        // from the manual clock.
        clock_manual(true);
        dtu_self().inst = 2;
        dtu_self().cfg.mode = 2;
        dtu_self().cfg.server_type = 11;
        port = rtest::free_udp_port();
        root.nvram_set("dtu_servport1", std::to_string(port));
        sock = udp_server_open();
        ASSERT_GT(sock, 0);
    }
    void TearDown() override
    {
        // All five slots hold the same descriptor. They are cleared first so that the socket is
        // closed once, here, and the reset in the base class meets no stale number.
        for (dtu_link& l : dtu_self().links) l.fd = -1;
        ::close(sock);
        Transports::TearDown();
    }
    // One datagram from peer p, read as the loop does (through slot 0).
    void from(rtest::UdpPeer& p, const char* text)
    {
        // A failing ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_TRUE(p.send_to(port, rtest::to_bytes(text)));
        pollfd r{sock, POLLIN, 0};
        ASSERT_GT(poll(&r, 1, 5000), 0);
        uint8_t buf[DTU_NET_RXBUF];
        // This read also updates the peer table, so a test can look at the slots as soon as the
        // helper returns.
        ASSERT_EQ(static_cast<int>(strlen(text)), dtu_self().links[0].trans->read(sock, buf, sizeof buf));
    }
    // The port alone identifies a peer, because all of them send from loopback. Returns -1 for a
    // peer that holds no slot.
    int slot_of(const rtest::UdpPeer& p)
    {
        for (int i = 0; i < DTU_MAX_LINKS; i++)
            if (ntohs(dtu_self().links[i].peer.sin_port) == p.port()) return i;
        return -1;
    }
};

TEST_F(UdpServer, PeerTableFillsAndReplacesTheEarliest)
{
    EXPECT_TRUE(root.wait_command("iptables -D INPUT -p udp --dport " + std::to_string(port) + " -j ACCEPT", 5000));
    EXPECT_TRUE(root.wait_command("iptables -I INPUT -p udp --dport " + std::to_string(port) + " -j ACCEPT", 5000));
    EXPECT_EQ(1, dtu_self().links[0].active);
    EXPECT_EQ(0, dtu_self().links[1].active);

    // Before any datagram: slot 0 has no peer; a send fails and the byte
    // counter file lists slot 0 as link 0.
    const uint8_t d[] = {'x'};
    // Slot 0 is active but its peer is still zero, so udp_server_write refuses. Its link_no is
    // also still 0, which gives "(0)" in the log and "2-0" in the file.
    EXPECT_EQ(-1, dtu_net_send(&dtu_self().links[0], d, 1));
    EXPECT_TRUE(root.wait_log("(0)write net error", 5000));
    dtu_write_pkt_stats();
    EXPECT_EQ("2-0 UDP netrcv>0 netsend>0\n", root.read_file("/tmp/.dtupkg2"));

    rtest::UdpPeer p[6];
    for (int i = 0; i < 5; i++) {
        from(p[i], "hello");
        EXPECT_EQ(i, slot_of(p[i]));
        EXPECT_EQ(i + 1, dtu_self().links[i].link_no);
        // One second per sender gives each slot its own stamp, since replacement compares whole
        // seconds.
        clock_advance_ms(1000);
    }
    // Slot 0 is now the most recently heard, yet its stamp still dates from its first datagram, so
    // the sixth sender replaces it.
    from(p[0], "again");  // a known sender changes nothing
    EXPECT_EQ(0, slot_of(p[0]));
    from(p[5], "sixth");
    EXPECT_EQ(0, slot_of(p[5])) << "the client first seen earliest gives way";
    EXPECT_EQ(-1, slot_of(p[0]));
    EXPECT_TRUE(root.wait_log("udp client be replaced", 5000));

    // Each used slot sends to its own peer.
    const uint8_t m[] = {0xAB};
    EXPECT_EQ(0, dtu_net_send(&dtu_self().links[3], m, 1));
    EXPECT_EQ(rtest::bytes({0xAB}), p[3].recv(5000));

    std::string st = root.read_file("/tmp/.dtu_st1");
    // A server slot has no host name, so no "@" is printed, and the wildcard bind shows as
    // 0.0.0.0. Position 0 in the file means slot 0 comes first.
    std::string want_first = "2-1 UDP our>0.0.0.0:" + std::to_string(port) + " peer>127.0.0.1:" +
                             std::to_string(p[5].port()) + " NA\n";
    EXPECT_EQ(0u, st.find(want_first)) << st;

    // A forgotten peer keeps its slot used: the next new sender replaces the oldest.
    udp_server_close(&dtu_self().links[1]);
    EXPECT_EQ(0u, dtu_self().links[1].peer.sin_port);
    // st was read before the close above, so it still has a line for each of the five used slots.
    EXPECT_EQ(5, static_cast<int>(std::count(st.begin(), st.end(), '\n')));
}

TEST_F(UdpServer, ReplacementTakesTheEarliestSecondThenTheLowestSlot)
{
    rtest::UdpPeer p[7];
    for (int i = 0; i < 5; i++) from(p[i], "hello");  // all first seen in the same second
    clock_advance_ms(1000);
    from(p[5], "sixth");
    EXPECT_EQ(0, slot_of(p[5])) << "equal seconds: the lowest slot gives way";
    from(p[6], "seventh");
    // Slot 0 now carries the later second. The scan starts there, moves to slot 1 because its
    // second is smaller, and stays, since slots 2 to 4 only equal it.
    EXPECT_EQ(1, slot_of(p[6])) << "slot 0 is now the newest; slot 1 is the earliest";
    // A replaced slot keeps its link number and stays active; only the peer and the stamp change.
    EXPECT_EQ(2, dtu_self().links[1].link_no);
    EXPECT_EQ(1, dtu_self().links[1].active);
    EXPECT_TRUE(root.wait_log("old client 127.0.0.1:" + std::to_string(p[1].port()), 5000));
    EXPECT_TRUE(root.wait_log("new client 127.0.0.1:" + std::to_string(p[6].port()), 5000));
}

// A zero-length datagram makes the read return 0, the value that means end of stream on TCP. On
// UDP it must not close the slot or stop its protocol.
TEST_F(UdpServer, EmptyDatagramIsNotEndOfStream)
{
    rtest::UdpPeer p;
    ASSERT_TRUE(p.send_to(port, {}));
    pollfd r{sock, POLLIN, 0};
    ASSERT_GT(poll(&r, 1, 5000), 0);
    uint8_t buf[DTU_NET_RXBUF];
    dtu_link_read(dtu_self().links[0], buf);  // the loop's read of slot 0
    EXPECT_EQ(1, dtu_self().links[0].active);
    EXPECT_EQ(sock, dtu_self().links[0].fd);
    EXPECT_NE(nullptr, dtu_self().links[0].priv) << "the protocol was not stopped";
    from(p, "x");
    // The empty datagram did not register its sender, so slot 0 was still free for this one.
    EXPECT_EQ(0, slot_of(p));
    EXPECT_EQ(std::string::npos, root.messages().find("Disconnected"));
}

TEST_F(Transports, TcpServerSlotsAndFiles)
{
    dtu_self().cfg.mode = 2;
    // server_proto has no case for 5 and falls back to PLAIN_ops, which the loop below checks on
    // each slot.
    dtu_self().cfg.server_type = 5;
    int port = rtest::free_tcp_port();
    root.nvram_set("dtu_servport", std::to_string(port));
    int lst = tcp_server_open();
    ASSERT_GT(lst, 0);
    EXPECT_TRUE(root.wait_log("TCP Server Listen ANY:" + std::to_string(port), 5000));
    EXPECT_TRUE(root.wait_command("sh -c iptables -I INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT", 5000));
    for (const dtu_link& l : dtu_self().links) {
        EXPECT_EQ(&tcp_server_trans, l.trans);
        EXPECT_EQ(&PLAIN_ops, l.proto);
        EXPECT_EQ(0, l.active);
    }
    ::close(lst);

    // Cut to 16 bits, 70000 would become 4464 (70000 - 65536) and the server would listen on a
    // port nobody set.
    root.nvram_set("dtu_servport", "70000");
    EXPECT_EQ(-1, tcp_server_open());
    EXPECT_TRUE(root.wait_log("Bind errno", 5000));
}

// A read that returns 0 does not set errno, so an EAGAIN left from before must not make the end of
// the stream look like "no data yet".
TEST_F(Transports, EndOfStreamFreesTheServerSlotWhateverErrnoHeld)
{
    dtu_self().cfg.mode = 2;
    linkkit::tcp_pair p;
    dtu_link& l = dtu_self().links[2];
    l.active = 1;
    l.link_no = 3;
    l.fd = p.sender;
    l.trans = &tcp_server_trans;
    l.proto = &PLAIN_ops;
    l.peer = linkkit::loopback(4000);
    PLAIN_ops.start(&l);
    // Makes sure the protocol is running, or the null check at the end would prove nothing.
    ASSERT_NE(nullptr, l.priv);
    ::close(p.receiver);
    p.receiver = -1;
    pollfd r{l.fd, POLLIN, 0};
    // A closed peer makes the socket readable, so the read below meets the end of the stream at
    // once.
    ASSERT_GT(poll(&r, 1, 5000), 0);
    errno = EAGAIN;  // left by an earlier call of the pass
    uint8_t buf[DTU_NET_RXBUF];
    dtu_link_read(l, buf);
    EXPECT_TRUE(root.wait_log("(3)Disconnected", 5000));
    EXPECT_EQ(-1, l.fd);
    EXPECT_EQ(0, l.active) << "a TCP server slot is free again";
    EXPECT_EQ(0, l.link_no);
    EXPECT_EQ(nullptr, l.priv) << "the protocol was stopped";
    // Closing the link has already closed this descriptor; the pair must not keep a number that
    // may belong to another socket by then.
    p.sender = -1;
}

TEST_F(Transports, ByteCounterFileListsLinksThenSerialPorts)
{
    dtu_link& l = dtu_self().links[0];
    l.active = 1;
    l.link_no = 1;
    // The socket is never connected; the link only needs a descriptor that is not negative to be
    // listed.
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    l.trans = &tcp_client_trans;
    l.net_rx = 1024;
    // The counters are printed as signed integers, so 0xFFFFFFFF appears as -1 in the file.
    l.net_tx = 0xFFFFFFFFu;
    // Descriptor 0 counts as open, because only negative values are skipped. It is set back to -1
    // after the write, before the records are reset.
    dtu_self().serials[0].fd = 0;
    dtu_self().serials[0].port = 1;
    dtu_self().serials[0].ser_rx = 350;
    dtu_self().serials[0].ser_tx = 1024;
    dtu_write_pkt_stats();
    dtu_self().serials[0].fd = -1;
    EXPECT_EQ("1-1 TCP netrcv>1024 netsend>-1\n1-1 serrcv>350 sersend>1024\n", root.read_file("/tmp/.dtupkg1"));
}

}  // namespace
