// The UART101NET server of the real portbridge binary: its slots and
// status file, the refused sixth client, idle clients, both services
// answering one read in order, frames split by TCP, and the second
// instance that cannot bind the port.
#include "core/uart101net_testkit.h"

#include <regex>

namespace {

using namespace u101;
using rtest::bytes;

const char* kInfo = "160523 083015.000 3112.3456 12130.1234 7 9";

TEST_F(Uart101Net, SlotsStatusFileAndTheRefusedSixth)
{
    start_server();
    EXPECT_TRUE(root.wait_command("iptables -D INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT", 5000));
    EXPECT_TRUE(root.wait_command("iptables -I INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT", 5000));

    rtest::Conn a = client(0);
    rtest::Conn b = client(1);
    EXPECT_EQ(status(status_line(a) + status_line(b)), status_line(a) + status_line(b));

    // The first leaves: its slot is free again and the file lists the other.
    a.close();
    ASSERT_TRUE(root.wait_log("UART101NET:(0)Disconnected", 5000));
    EXPECT_EQ(status(status_line(b)), status_line(b));
    rtest::Conn c0 = client(0);
    rtest::Conn c2 = client(2), c3 = client(3), c4 = client(4);
    const std::string five = status_line(c0) + status_line(b) + status_line(c2) + status_line(c3) + status_line(c4);
    EXPECT_EQ(status(five), five);

    // A sixth is logged with index 5, refused at priority 4 and closed.
    rtest::Conn six = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(six.valid());
    const std::string who = "127.0.0.1:" + std::to_string(local_port(six));
    EXPECT_TRUE(root.wait_log("UART101NET:(5)Connect " + who, 5000));
    EXPECT_TRUE(root.wait_log_regex("4 QTXS1\\[\\d+\\]: UART101NET:Client full refuse " + who, 5000));
    EXPECT_TRUE(six.closed(5000));

    // The five others are still served.
    ASSERT_TRUE(c4.send(param_get({0x0011})));
    bytes reply;
    ASSERT_TRUE(c4.read_exact(reply, 24, 5000));
    EXPECT_EQ(hex(bytes(reply.begin() + 16, reply.begin() + 21)), "11 00 2D 02 06");
    EXPECT_EQ(root.read_file("/tmp/.uart101_st"), five);
}

// uart101net_tmot 0: a silent client goes at the first idle check, the
// status file forgets it, and with nobody left the budget runs out and
// the loop starts the server anew (bind and firewall pair again).
TEST_F(Uart101Net, IdleClientsAndTheNoClientBudget)
{
    root.nvram_set("uart101net_tmot", "0");
    prog.env("ROUTER_TIME_SCALE", "0.001");  // waits of 5 ms, a budget of 600 ms
    start_server();
    rtest::Conn a = client(0);
    ASSERT_TRUE(root.wait_log("UART101NET:(0)Disconnected TIMEOUT", 5000));
    EXPECT_TRUE(a.closed(5000));
    EXPECT_EQ(status(""), "");
    EXPECT_EQ(std::string::npos, root.messages().find("Disconnected EXIT"));

    ASSERT_TRUE(root.wait_log("UART101NET:No Client access", 10000));
    const std::string listen = "UART101NET:Uart101 TCP Server Listen ANY:" + std::to_string(port);
    const std::string pair = "iptables -I INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT";
    ASSERT_TRUE(rtest::poll_until(15000, [&] {
        size_t listens = 0;
        for (const std::string& l : rtest::log_texts(root.messages())) listens += l == listen;
        return listens >= 2;
    })) << root.messages();
    size_t pairs = 0;
    for (const std::string& c : root.commands()) pairs += c == pair;
    EXPECT_GE(pairs, 2u);
}

// Anything a client sends keeps it, even bytes both services drop; once it
// falls silent it is closed for idleness.  A minute is 3 s here.
TEST_F(Uart101Net, ClientDataKeepsTheClient)
{
    root.nvram_set("uart101net_tmot", "1");
    prog.env("ROUTER_TIME_SCALE", "0.05");
    start_server();
    rtest::Conn a = client(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(6000);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(a.send(rtest::to_bytes("x"))) << root.messages();
        ::usleep(200000);
    }
    EXPECT_EQ(std::string::npos, root.messages().find("Disconnected TIMEOUT")) << root.messages();
    ASSERT_TRUE(root.wait_log("UART101NET:(0)Disconnected TIMEOUT", 20000));
    EXPECT_TRUE(a.closed(5000));
}

// With the services switched off the loop never starts the server: after
// the loop has carried serial data to a centre, nothing listens on the port.
TEST_F(Uart101Net, NoServerWhileTheServicesAreOff)
{
    root.nvram_set("config_velkangps", "0");
    rtest::TcpListener centre;
    centre_row(centre);
    ASSERT_TRUE(prog.start());
    rtest::Conn link = centre_link(centre);
    ASSERT_TRUE(link.valid());
    for (int i = 0; i < 3; ++i) {  // a few passes of the loop
        ASSERT_TRUE(pty.write(rtest::to_bytes("ping")));
        bytes got;
        ASSERT_TRUE(link.read_exact(got, 4, 10000));
    }
    EXPECT_FALSE(rtest::tcp_connect(port, 200).valid());
    EXPECT_EQ(std::string::npos, root.messages().find("UART101NET:")) << root.messages();
}

// One read: bytes, a GPS-101 position request, a parameter get, bytes.
// The confirm and the GPS reply come first, then the parameter reply;
// the ordinary bytes go nowhere.  The parameter table reports the link
// state that the loop publishes (a centre is connected: 4).
TEST_F(Uart101Net, OneReadAnsweredInOrder)
{
    GnssStandIn gnss(root.path("/tmp/dodtu"), kInfo);
    rtest::TcpListener centre;
    centre_row(centre);
    start_server();
    rtest::Conn link = centre_link(centre);
    ASSERT_TRUE(link.valid());

    rtest::Conn c = client(0);
    const bytes gps = gps_request('s', 0x47);
    const bytes param = param_get({0x8183, 0x0011});
    bytes one = rtest::to_bytes("ab");
    one.insert(one.end(), gps.begin(), gps.end());
    one.insert(one.end(), param.begin(), param.end());
    one.push_back('z');
    ASSERT_TRUE(c.send(one));

    bytes r;
    ASSERT_TRUE(c.read_exact(r, 6 + 26 + 29, 10000)) << root.messages();
    EXPECT_EQ(hex(bytes(r.begin(), r.begin() + 6)), "10 00 01 00 01 16");
    const bytes g(r.begin() + 6, r.begin() + 32);
    EXPECT_EQ(hex(bytes(g.begin(), g.begin() + 4)), "88 14 14 88");
    EXPECT_EQ(bytes(g.begin() + 4, g.begin() + 16), bytes(gps.begin() + 4, gps.begin() + 16));
    EXPECT_FLOAT_EQ(f32(g, 16), 121.50206f);
    EXPECT_FLOAT_EQ(f32(g, 20), 31.205759f);
    EXPECT_EQ(g[24], sum8(g, 4, 20));
    EXPECT_EQ(g[25], 0x16);
    EXPECT_EQ(hex(bytes(r.begin() + 32, r.end())),
              "88 17 17 88 D3 01 00 CA 02 07 00 01 00 00 00 00 83 81 20 01 04 11 00 2D 02 06 00 17 16");
    EXPECT_EQ(gnss.queries.load(), 1);
    EXPECT_TRUE(rtest::quiet(c.fd(), 300));
    EXPECT_TRUE(rtest::quiet(link.fd(), 0));
    EXPECT_TRUE(rtest::quiet(pty.master(), 0));
}

// A frame that TCP delivers in two reads is answered once it is whole;
// bytes before it are still dropped.
TEST_F(Uart101Net, FrameSplitOverTwoReads)
{
    start_server();
    rtest::Conn c = client(0);
    bytes f = param_get({0x0011});
    const bytes first = rtest::cat(rtest::to_bytes("junk"), bytes(f.begin(), f.begin() + 9));
    ASSERT_TRUE(c.send(first));
    ASSERT_TRUE(root.wait_log("(0)UART101NET>", 5000));
    ASSERT_TRUE(c.send(bytes(f.begin() + 9, f.end())));
    bytes r;
    ASSERT_TRUE(c.read_exact(r, 24, 5000)) << root.messages();
    EXPECT_EQ(hex(bytes(r.begin(), r.begin() + 5)), "88 12 12 88 D3");
    EXPECT_EQ(hex(bytes(r.begin() + 16, r.begin() + 21)), "11 00 2D 02 06");
    EXPECT_TRUE(rtest::quiet(c.fd(), 300));
}

// Both instances run a loop with the server switched on: one serves, the
// other's thread ends at the bind, logged and on standard error.
TEST_F(Uart101Net, SecondInstanceCannotBind)
{
    rtest::Pty pty2;
    root.nvtmp_set("serial_data", pty.slave_path() + "," + pty2.slave_path());
    root.nvram_set("dtu_ser1en", "2");
    ASSERT_TRUE(prog.start());
    ASSERT_TRUE(root.wait_log_regex("UART101NET:Bind errno \\d+", 10000)) << root.messages();
    ASSERT_TRUE(root.wait_log("UART101NET:Uart101 TCP Server Listen ANY:" + std::to_string(port), 10000));
    std::smatch m;
    const std::string all = root.messages();
    std::regex bind_re("(QTXS\\d)\\[\\d+\\]: UART101NET:Bind errno");
    std::regex listen_re("(QTXS\\d)\\[\\d+\\]: UART101NET:Uart101 TCP Server Listen");
    ASSERT_TRUE(std::regex_search(all, m, bind_re));
    const std::string failing = m[1];
    ASSERT_TRUE(std::regex_search(all, m, listen_re));
    EXPECT_NE(failing, m[1].str());
    EXPECT_TRUE(rtest::poll_until(5000, [&] { return prog.err().find("Bind err") != std::string::npos; }));
    rtest::Conn c = client(0);
    ASSERT_TRUE(c.send(param_get({0x0011})));
    bytes r;
    EXPECT_TRUE(c.read_exact(r, 24, 5000));
}

}  // namespace

namespace {

using namespace u101;

// A get all: control 0x53, TI 202, no items.
bytes param_get_all() { return frame(0x88, {0x53, 0x01, 0x00, 0xCA, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00}); }

// A network client of the parameter service shares its session with the
// serial path, but never holds that path up: while the thread answers a
// long run of get-alls (frames 110 ms apart, seconds in all), a serial
// message still reaches the centre at once.  The parameter service's own
// example frame, control 0x53, is answered by it and not by GPS-101.
TEST_F(Uart101Net, SerialPathMovesWhileAClientIsAnswered)
{
    rtest::TcpListener centre;
    centre_row(centre);
    start_server();
    rtest::Conn link = centre_link(centre);
    ASSERT_TRUE(link.valid());
    rtest::Conn c = client(0);

    const bytes example = {0x88, 0x0F, 0x0F, 0x88, 0x53, 0x01, 0x00, 0xCA, 0x02, 0x06, 0x00,
                           0x01, 0x00, 0x00, 0x00, 0x83, 0x81, 0x11, 0x00, 0x3C, 0x16};
    ASSERT_TRUE(c.send(example));
    bytes r;
    ASSERT_TRUE(c.read_exact(r, 29, 10000)) << root.messages();
    EXPECT_EQ(hex(r), "88 17 17 88 D3 01 00 CA 02 07 00 01 00 00 00 00 83 81 20 01 04 11 00 2D 02 06 00 17 16");

    // Forty get-alls in one read: several seconds of paced replies.
    bytes burst;
    for (int i = 0; i < 40; ++i) burst = rtest::cat(burst, param_get_all());
    ASSERT_TRUE(c.send(burst));
    ASSERT_TRUE(c.read_exact(r, 4, 10000)) << root.messages();  // the thread is answering
    const bytes msg = rtest::to_bytes("serial message of 20");
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(pty.write(msg));
        bytes got;
        ASSERT_TRUE(link.read_exact(got, msg.size(), 20000)) << root.messages();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(got, msg);
        // A generous bound for a loaded machine; a path held by the replies
        // would take seconds.
        EXPECT_LT(ms, 2000) << "round " << round;
    }
    EXPECT_FALSE(rtest::quiet(c.fd(), 0)) << "the replies were still going out";
}

}  // namespace
