// The real portbridge binary between pseudo-terminals and loopback centres,
// under a private root: data both ways in every client and server mode, the
// two instances, the retry loop and the report files.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "core/bridge_testkit.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;
using rtest::to_bytes;

bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string row(int type, const std::string& host, int port, int inst = 1, const std::string& extra = "")
{
    return std::to_string(type) + ",dev1,0," + host + "," + std::to_string(port) + ",1,,,1,0," +
           std::to_string(inst) + extra + ";";
}

// "1-1 <kind> our>127.0.0.1:<any port> peer>127.0.0.1@127.0.0.1:<port> NA\n"
bool is_client_link_line(const std::string& s, const std::string& kind, int port)
{
    std::string head = "1-1 " + kind + " our>127.0.0.1:";
    std::string tail = " peer>127.0.0.1@127.0.0.1:" + std::to_string(port) + " NA\n";
    if (s.compare(0, head.size(), head) != 0 || s.size() <= head.size() + tail.size()) return false;
    size_t digits = s.size() - head.size() - tail.size();
    for (size_t i = head.size(); i < head.size() + digits; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    return s.compare(head.size() + digits, tail.size(), tail) == 0;
}

class Bridge : public bridgetest::BridgeProcess {
protected:
    void client_mode(const std::string& rows)
    {
        root.nvram_set("dtu_mode", "1");
        root.nvram_set("dtu_clientmode", rows);
    }
    void start() { ASSERT_TRUE(prog.start()); }
};

// Writes `data` on one side while the caller reads it on the other.
struct writer {
    std::thread t;
    template <class F>
    explicit writer(F f) : t(f) {}
    ~writer() { t.join(); }
};

TEST_F(Bridge, PlainTcpClientCarriesOneMebibyteEachWayExactly)
{
    rtest::TcpListener centre;
    client_mode(row(4, "127.0.0.1", centre.port()));
    start();
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(root.wait_log("(1)TCP Connected", 5000));

    const bytes up = random_bytes(1 << 20, 11);
    bytes got;
    {
        writer w([&] {
            for (size_t off = 0; off < up.size(); off += 4096)
                pty.write(bytes(up.begin() + off, up.begin() + std::min(up.size(), off + 4096)));
        });
        EXPECT_TRUE(c.read_exact(got, up.size(), 60000));
    }
    EXPECT_TRUE(got == up) << "serial to centre: " << got.size() << " bytes";

    const bytes down = random_bytes(1 << 20, 12);
    {
        writer w([&] { c.send(down); });
        EXPECT_TRUE(pty.read_exact(got, down.size(), 60000));
    }
    EXPECT_TRUE(got == down) << "centre to serial: " << got.size() << " bytes";

    // Report files: the link line and the counters of both directions.
    EXPECT_TRUE(is_client_link_line(root.read_file("/tmp/.dtu_st"), "TCP", centre.port()))
        << root.read_file("/tmp/.dtu_st");
    std::string pkg;
    for (int i = 0; i < 100; i++) {
        pkg = root.read_file("/tmp/.dtupkg1");
        if (pkg == "1-1 TCP netrcv>1048576 netsend>1048576\n1-1 serrcv>1048576 sersend>1048576\n") break;
        usleep(50000);
    }
    EXPECT_EQ("1-1 TCP netrcv>1048576 netsend>1048576\n1-1 serrcv>1048576 sersend>1048576\n", pkg);
}

// Serial bytes read and network bytes sent, from the byte-counter file.
bool counters(rtest::PrivateRoot& root, long* serrcv, long* netsend)
{
    std::string pkg = root.read_file("/tmp/.dtupkg1");
    return std::sscanf(pkg.c_str(), "1-1 TCP netrcv>%*d netsend>%ld\n1-1 serrcv>%ld", netsend, serrcv) == 2;
}

TEST_F(Bridge, CentreThatStopsReadingAndResumesLosesNothing)
{
    // A centre that stops reading: once the kernel holds all it will, the
    // records that follow wait in the serial cache (dtu_cache 1).
    root.nvram_set("dtu_cache", "1");
    rtest::TcpListener centre;
    client_mode(row(4, "127.0.0.1", centre.port()));
    start();
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());

    bytes sent;
    const bytes block = random_bytes(4096, 21);
    long serrcv = 0, netsend = 0;
    // Write until the bridge holds 16 KiB beyond what the kernel took
    // (well inside its bound), at most 16 MiB.
    while (sent.size() < (16u << 20)) {
        ASSERT_TRUE(pty.write(block));
        sent.insert(sent.end(), block.begin(), block.end());
        // Let the bridge take each block before the next, so a slow machine
        // (or the emulator) never lets the tail run past its bound.
        for (int i = 0; i < 500; i++) {
            if (counters(root, &serrcv, &netsend) && serrcv >= static_cast<long>(sent.size())) break;
            usleep(10000);
        }
        if (serrcv - netsend >= 16384) break;
    }
    ASSERT_GE(serrcv - netsend, 16384) << "the kernel never filled";
    ASSERT_TRUE(pty.write(to_bytes("END")));
    sent.insert(sent.end(), {'E', 'N', 'D'});

    bytes got;
    EXPECT_TRUE(c.read_exact(got, sent.size(), 60000));
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
    EXPECT_EQ(std::string::npos, root.messages().find("write net error"));
}

TEST_F(Bridge, TcpServerTakesFiveClientsAndRefusesTheSixth)
{
    int port = rtest::free_tcp_port();
    root.nvram_set("dtu_mode", "2");
    root.nvram_set("dtu_servmode", "5");
    root.nvram_set("dtu_servport", std::to_string(port));
    start();
    ASSERT_TRUE(root.wait_log("TCP Server Listen ANY:" + std::to_string(port), 10000));
    EXPECT_TRUE(root.wait_command("sh -c iptables -I INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT", 5000));

    std::vector<rtest::Conn> cl;
    for (int i = 1; i <= 5; i++) {
        cl.push_back(rtest::tcp_connect(port, 5000));
        ASSERT_TRUE(cl.back().valid());
        ASSERT_TRUE(root.wait_log("(" + std::to_string(i) + ")Connect 127.0.0.1:", 5000)) << i;
    }
    auto sixth = rtest::tcp_connect(port, 5000);
    EXPECT_TRUE(root.wait_log("Client full refuse 127.0.0.1:", 5000));
    EXPECT_TRUE(sixth.closed(5000));

    // Serial data goes to every client; any client's data reaches the port.
    ASSERT_TRUE(pty.write("to all"));
    for (auto& c : cl) {
        bytes got;
        EXPECT_TRUE(c.read_exact(got, 6, 5000));
        EXPECT_EQ(to_bytes("to all"), got);
    }
    ASSERT_TRUE(cl[2].send(to_bytes("from 3")));
    bytes got;
    EXPECT_TRUE(pty.read_exact(got, 6, 5000));
    EXPECT_EQ(to_bytes("from 3"), got);

    // The first leaves: the next client takes slot 1 again.
    cl[0].close();
    ASSERT_TRUE(root.wait_log("(1)Disconnected", 5000));
    auto again = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(again.valid());
    EXPECT_TRUE(root.wait_log_regex("\\(1\\)Connect 127[^]*\\(1\\)Connect 127", 5000));
}

TEST_F(Bridge, UdpServerAnswersEachPeerFromItsSlot)
{
    int port = rtest::free_udp_port();
    root.nvram_set("dtu_mode", "2");
    root.nvram_set("dtu_servmode", "11");
    root.nvram_set("dtu_servport", std::to_string(port));
    start();
    ASSERT_TRUE(root.wait_log("UDP Server ANY:" + std::to_string(port), 10000));
    rtest::UdpPeer a, b;
    // An empty datagram first: it must not end the server's first slot.
    ASSERT_TRUE(a.send_to(port, {}));
    ASSERT_TRUE(a.send_to(port, to_bytes("hello A")));
    bytes got;
    EXPECT_TRUE(pty.read_exact(got, 7, 5000));
    EXPECT_EQ(to_bytes("hello A"), got);
    ASSERT_TRUE(root.wait_log("new udp client 127.0.0.1:" + std::to_string(a.port()), 5000));
    ASSERT_TRUE(b.send_to(port, to_bytes("hello B")));
    ASSERT_TRUE(root.wait_log("new udp client 127.0.0.1:" + std::to_string(b.port()), 5000));
    EXPECT_TRUE(pty.read_exact(got, 7, 5000));

    ASSERT_TRUE(pty.write("answer"));
    EXPECT_EQ(to_bytes("answer"), a.recv(5000));
    EXPECT_EQ(to_bytes("answer"), b.recv(5000));
    EXPECT_EQ(std::string::npos, root.messages().find("Disconnected"));
    std::string st = root.read_file("/tmp/.dtu_st");
    EXPECT_NE(std::string::npos, st.find("1-1 UDP our>0.0.0.0:" + std::to_string(port) + " peer>127.0.0.1:" +
                                         std::to_string(a.port()) + " NA\n"))
        << st;
    EXPECT_NE(std::string::npos, st.find("1-2 UDP our>0.0.0.0:" + std::to_string(port))) << st;
}

TEST_F(Bridge, UdpClientLink)
{
    root.nvtmp_set("wan_ipaddr", "10.64.1.2");
    rtest::UdpPeer centre;
    client_mode(row(2, "127.0.0.1", centre.port()));
    start();
    ASSERT_TRUE(root.wait_log("(1)UDP Connected", 10000));
    const bytes all = random_bytes(256, 31);
    bytes every(256);
    for (int i = 0; i < 256; i++) every[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(pty.write(every));
    int from = 0;
    bytes got = centre.recv(5000, &from);
    EXPECT_EQ(every, got);
    // Empty datagram, then data: the link stays up.
    ASSERT_TRUE(centre.send_to(from, {}));
    ASSERT_TRUE(centre.send_to(from, all));
    bytes back;
    EXPECT_TRUE(pty.read_exact(back, all.size(), 5000));
    EXPECT_EQ(all, back);
    EXPECT_EQ(std::string::npos, root.messages().find("Disconnected"));
    EXPECT_TRUE(is_client_link_line(root.read_file("/tmp/.dtu_st"), "UDP", centre.port()))
        << root.read_file("/tmp/.dtu_st");
}

TEST_F(Bridge, TwoInstancesBridgeTheirOwnPorts)
{
    rtest::Pty pty2;
    rtest::TcpListener c1, c2;
    root.nvtmp_set("serial_data", pty.slave_path() + "," + pty2.slave_path());
    root.nvram_set("dtu_ser1en", "2");
    root.nvram_set("dtu_inval1", "5");
    root.nvram_set("dtu_mtu1", "1024");
    client_mode(row(4, "127.0.0.1", c1.port(), 1) + row(4, "127.0.0.1", c2.port(), 2));
    start();
    auto a = c1.accept(10000);
    auto b = c2.accept(10000);
    ASSERT_TRUE(a.valid());
    ASSERT_TRUE(b.valid());
    ASSERT_TRUE(pty.write("one"));
    ASSERT_TRUE(pty2.write("two"));
    bytes got;
    EXPECT_TRUE(a.read_exact(got, 3, 5000));
    EXPECT_EQ(to_bytes("one"), got);
    EXPECT_TRUE(b.read_exact(got, 3, 5000));
    EXPECT_EQ(to_bytes("two"), got);
    ASSERT_TRUE(a.send(to_bytes("back1")));
    ASSERT_TRUE(b.send(to_bytes("back2")));
    EXPECT_TRUE(pty.read_exact(got, 5, 5000));
    EXPECT_EQ(to_bytes("back1"), got);
    EXPECT_TRUE(pty2.read_exact(got, 5, 5000));
    EXPECT_EQ(to_bytes("back2"), got);
    EXPECT_TRUE(root.wait_file("/tmp/.dtu_st1", 5000));
    EXPECT_EQ(0u, root.read_file("/tmp/.dtu_st").find("1-1 TCP"));
    EXPECT_EQ(0u, root.read_file("/tmp/.dtu_st1").find("2-1 TCP"));
    EXPECT_NE(std::string::npos, root.messages().find("QTXS1"));
    EXPECT_NE(std::string::npos, root.messages().find("QTXS2"));
}

TEST_F(Bridge, TwentyFailedRunsEndInRepeatedRebootRequests)
{
    root.nvram_set("dtu_mode", "3");
    prog.env("ROUTER_TIME_SCALE", "0.01");
    start();
    ASSERT_TRUE(root.wait_log("DTU try 20/20", 20000));
    ASSERT_TRUE(root.wait_log("Reboot: DTU Max try", 5000));
    // Every 10 s (scaled): several requests follow, recorded, never run.
    size_t shutdowns = 0, events = 0;
    for (int i = 0; i < 100 && events < 6; i++) {
        usleep(100000);
        shutdowns = events = 0;
        for (auto& c : root.commands()) {
            if (c.find("startservice run_rc_shutdown") != std::string::npos) shutdowns++;
            if (c == "event 1 1 15") events++;
        }
    }
    EXPECT_GE(shutdowns, 6u);
    EXPECT_GE(events, 6u);
    std::string log = root.messages();
    EXPECT_NE(std::string::npos, log.find("Disable"));
    // dtu_mode "0" ends both instances.
    root.nvram_set("dtu_mode", "0");
    for (int i = 0; i < 100 && !root.processes().empty(); i++) usleep(100000);
    EXPECT_TRUE(root.processes().empty());
}

TEST_F(Bridge, PlainLinkRegistersAndBeatsThroughTheLoop)
{
    rtest::TcpListener centre;
    // Registration in hex, heartbeat "HB" every second.
    client_mode("4,dev1,1,127.0.0.1," + std::to_string(centre.port()) + ",1,-0A0d,HB,1;");
    start();
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 2, 5000));
    EXPECT_EQ(bytes({0x0A, 0x0D}), got);
    // An idle plain link is ticked by the 5 s passes: the first heartbeat
    // comes within a few seconds, and each carries the text alone.
    ASSERT_TRUE(c.read_exact(got, 4, 20000));
    EXPECT_EQ(to_bytes("HBHB"), got);
    EXPECT_TRUE(root.wait_file("/tmp/.dtu_st", 5000));
    EXPECT_NE(std::string::npos, root.read_file("/tmp/.dtu_st").find(" REG\n"));
}

// The link watchdog, one instance per case, limit one second.  Instance 1's
// ZRTCP link counts as registered once its registration is out; its centre
// never says a word, the link only beats.  Instance 2's ZRUDP registration
// is never acknowledged.  Only instance 2 may ask for a reboot.
TEST_F(Bridge, WatchdogSparesARegisteredQuietLinkAndRebootsForAnUnansweredOne)
{
    rtest::Pty pty2;
    rtest::TcpListener quiet;
    rtest::UdpPeer deaf;
    root.nvtmp_set("serial_data", pty.slave_path() + "," + pty2.slave_path());
    root.nvram_set("dtu_ser1en", "2");
    root.nvram_set("dtu_inval1", "5");
    root.nvram_set("dtu_mtu1", "1024");
    root.nvram_set("dtu_cli_tmot", "1");
    client_mode(row(3, "127.0.0.1", quiet.port(), 1) + row(1, "127.0.0.1", deaf.port(), 2));
    start();
    auto c = quiet.accept(10000);
    ASSERT_TRUE(c.valid());
    EXPECT_TRUE(root.wait_log_regex("QTXS2\\[[0-9]+\\]: Reboot: DTU Connect timeout", 15000));
    // The 21-byte registration and three one-byte heartbeats a second
    // apart: the link has lived past the limit, pass after pass.
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 21 + 3, 15000));
    EXPECT_EQ((bytes{0xFE, 0xFE, 0xFE}), bytes(got.end() - 3, got.end()));
    EXPECT_FALSE(std::regex_search(root.messages(), std::regex("QTXS1\\[[0-9]+\\]: Reboot")));
}

// A run's first pass skips the heartbeat step (its wait is only for what is
// ready, logged as 0 seconds); the second has it, and an unconnected or
// beating link asks for 1 second.  The end of a run closes the links it
// leaves behind.  A read size of 0 on port 1 ends the run on the first
// byte: five empty reads in a row.
TEST_F(Bridge, RunsStartWithoutHeartbeatsAndEndByClosingTheirLinks)
{
    root.nvram_set("syslog_pri_ur", "7");
    root.nvram_set("dtu_mtu", "0");
    prog.env("ROUTER_TIME_SCALE", "0.01");
    rtest::TcpListener centre;
    client_mode(row(4, "127.0.0.1", centre.port()));
    start();
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());
    ASSERT_TRUE(root.wait_log("(1)TCP Connected", 5000));
    ASSERT_TRUE(pty.write("x"));
    EXPECT_TRUE(c.closed(10000)) << "the end of the run closes the link";
    ASSERT_TRUE(root.wait_log("DTU try 1/20", 10000));
    ASSERT_TRUE(root.wait_log_regex("DTU try 1/20[^]*dtu_main, [0-9]+ ", 10000));

    // The timeout seconds of each pass; how run 1 ended and where.
    const std::regex wait_line("^dtu_main, [0-9]+ ([0-9]+)");
    std::vector<std::string> pass_waits, order;
    size_t first_of_run2 = 0;
    bool ended = false;
    for (const std::string& t : rtest::log_texts(root.messages())) {
        std::smatch m;
        if (std::regex_search(t, m, wait_line)) {
            pass_waits.push_back(m[1]);
        } else if (!ended && (t.find("Com read zero 5/5") == 0 || t.find("(1)Disconnected") == 0 ||
                              t.find("DTU try 1/20") == 0)) {
            order.push_back(t.substr(0, t.find_first_of("\r\n:")));
            if (t.find("DTU try 1/20") == 0) {
                ended = true;
                first_of_run2 = pass_waits.size();
            }
        }
    }
    ASSERT_TRUE(ended);
    ASSERT_GE(pass_waits.size(), 2u);
    EXPECT_EQ("0", pass_waits[0]) << "the first pass of run 1";
    EXPECT_EQ("1", pass_waits[1]) << "the second pass of run 1";
    ASSERT_GT(pass_waits.size(), first_of_run2);
    EXPECT_EQ("0", pass_waits[first_of_run2]) << "the first pass of run 2";
    EXPECT_EQ((std::vector<std::string>{"Com read zero 5/5", "(1)Disconnected sock OUT", "DTU try 1/20"}), order);
}

TEST_F(Bridge, TunnelNameIgnoresTheBridgeSettings)
{
    root.nvram_set("dtu_mode", "0");
    prog.argv0("/usr/sbin/ttypanel");
    start();
    // The tunnel goes to the background at once and then asks init for the
    // console; with no console device set it gives up.
    int status = -1;
    EXPECT_TRUE(prog.wait_exit(10000, &status));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(root.wait_command("kill -ALRM 1", 10000));
    EXPECT_TRUE(root.wait_log("Cannot open serial", 10000));
    EXPECT_EQ(std::string::npos, root.messages().find("switch off serial app"));
}

TEST_F(Bridge, SwitchedOffExitsAtOnce)
{
    root.nvram_set("dtu_mode", "0");
    start();
    int status = -1;
    EXPECT_TRUE(prog.wait_exit(10000, &status));
    EXPECT_EQ(0, status);
    EXPECT_TRUE(root.wait_log("switch off serial app", 5000));
}

}  // namespace
