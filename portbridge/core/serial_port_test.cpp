// Opening the serial ports of an instance from the settings, and the
// downlink connection that stands in for port 1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/harness.h"

namespace {

// Opens the serial ports from settings written into a private root, with ptys as the devices, then
// checks the port records, the log and the tty modes. The fixture points the idle hook at a flag,
// so a test can tell whether an instance without a port went idle. Tests write their settings
// first, then choose the instance, then open; the table tests close the ports after each row so
// that the next one starts afresh. The last two tests listen on a TCP port instead and send
// through the connection accepted there.
bool idled;
void note_idle() { idled = true; }

class SerialPorts : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    // In the device lists a comes before b, so a stands for port 1 and b for port 2.
    rtest::Pty a, b;

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        idled = false;
        // The hook is given a plain function, which cannot reach fixture members; that is why the
        // flag lives at namespace scope.
        dtu_serial_idle = note_idle;
    }
    void TearDown() override
    {
        // The ports are closed before the root they were opened under is left.
        dtu_serial_close_all();
        root.leave();
    }
    void open_as(int inst)
    {
        root.enter();
        dtu_self().inst = inst;
    }
};

// Port 1 opens in the rows where the instance is 1, port 2 where a second device is listed and
// dtu_ser1en equals the instance number. With two devices and dtu_ser1en 2, instance 2 gets port 2
// alone; with dtu_ser1en 0 it gets nothing and goes idle. Owning no port is not an error: the open
// still returns 0.
TEST_F(SerialPorts, OwnershipOfPortsByInstance)
{
    struct Case {
        const char* name;
        bool two_devices;
        const char* ser1en;
        int inst;
        bool port1_open, port2_open, idles;
        const char* init_line;  // %1 / %2 stand for the device paths
        // Left empty, the row uses the first pty. The last row puts a 45-character path here,
        // which does no harm because instance 2 does not open port 1; the log line then shows an
        // empty name in its place.
        std::string first_path = "";  // in place of the first pty's path
    } cases[] = {
        {"one device, instance 1 owns port 1", false, "2", 1, true, false, false, "Seial INIT: %1(used)  "},
        {"one device, instance 2 owns nothing", false, "2", 2, false, false, true, "Seial INIT: %1  "},
        {"two devices, instance 1 owns both", true, "1", 1, true, true, false, "Seial INIT: %1(used) %2(used) "},
        {"two devices, instance 2 owns port 2", true, "2", 2, false, true, false, "Seial INIT: %1 %2(used) "},
        {"two devices, port 2 owned by nobody", true, "0", 2, false, false, true, "Seial INIT: %1 %2 "},
        {"a path too long for port 1, which instance 2 does not own", true, "2", 2, false, true, false,
         "Seial INIT:  %2(used) ", "/dev/" + std::string(40, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = c.first_path.empty() ? a.slave_path() : c.first_path;
        std::string list = first + (c.two_devices ? "," + b.slave_path() : "");
        root.nvtmp_set("serial_data", list);
        root.nvram_set("dtu_ser1en", c.ser1en);
        open_as(c.inst);
        // Cleared per row, because a row that idles would otherwise leave the flag set for the
        // next one, which expects it unset.
        idled = false;
        ASSERT_EQ(dtu_serial_open(), 0);
        EXPECT_EQ(dtu_self().serials[0].fd >= 0, c.port1_open);
        EXPECT_EQ(dtu_self().serials[1].fd >= 0, c.port2_open);
        EXPECT_EQ(idled, c.idles);
        // Both records carry their port number even when the port is not open or not listed.
        EXPECT_EQ(dtu_self().serials[0].port, 1);
        EXPECT_EQ(dtu_self().serials[1].port, 2);
        std::string line = c.init_line;
        // Not every template has both marks, and replace throws when given npos as its position,
        // hence the search before each replacement.
        if (line.find("%1") != std::string::npos) line.replace(line.find("%1"), 2, first);
        if (line.find("%2") != std::string::npos) line.replace(line.find("%2"), 2, b.slave_path());
        // The added newline pins the end of the log line, so its trailing blanks and a missing
        // (used) are checked too.
        EXPECT_TRUE(root.wait_log(line + "\n", 3000)) << line;
        dtu_serial_close_all();
    }
}

TEST_F(SerialPorts, BadDeviceListsEndTheSetUp)
{
    struct Case {
        const char* name;
        std::string list;
        // Matched as part of the log, so the overlong path needs just its first characters here
        // and the test does not fix where the name is cut.
        const char* message;
    } cases[] = {
        {"no device", "", "Serial num 0 err"},
        {"three devices", a.slave_path() + "," + b.slave_path() + ",/dev/null", "Serial num 3 err"},
        {"second device missing", a.slave_path() + ",/dev/no-such-tty", "Cannot open /dev/no-such-tty: 2"},
        {"path longer than the record holds", "/dev/" + std::string(40, 'x'), "Cannot open /dev/xxxx"},
        {"shell text is only a path", "/dev/none;touch /tmp/owned", "Cannot open /dev/none;touch /tmp/owned: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.nvtmp_set("serial_data", c.list);
        root.nvram_set("dtu_ser1en", "1");
        // Instance 1 with dtu_ser1en 1 owns both ports, so a bad second device is really opened
        // and fails the call.
        open_as(1);
        EXPECT_EQ(dtu_serial_open(), -1);
        EXPECT_TRUE(root.wait_log(c.message, 3000));
        // Needed after a failed open as well: in the row with the missing second device, the first
        // one is good and may already be open.
        dtu_serial_close_all();
    }
    // A device path must reach the open call as a name. Had it been pasted into a shell command,
    // the text after the semicolon would turn up among the recorded commands.
    for (const std::string& cmd : root.commands()) EXPECT_EQ(cmd.find("touch"), std::string::npos) << cmd;
}

TEST_F(SerialPorts, LineCodesAreAppliedToTheTty)
{
    // Port 1 reads the keys without a digit, port 2 the keys with the digit
    // 1.  The other port's keys hold other codes, so a port reading its
    // neighbour's keys shows up.
    struct Case {
        int port;
        // Codes as the settings hold them, not the values themselves: in the first row baud code 5
        // expects 4800, data code 2 seven bits, stop code 2 two stop bits and flow code 2 RTS/CTS.
        // Empty codes expect 115200/D8/S1/P0/F0, and stop code 7 and parity code 9 give the same
        // S1 and P0 as empty ones.
        const char *baud, *data, *stop, *parity, *flow;
        speed_t speed;
        bool cstopb, crtscts, ixon;
        const char* line;
    } cases[] = {
        {2, "5", "2", "2", "3", "2", B4800, true, true, false, "4800/D7/S2/P2/F1"},
        {2, "9", "4", "1", "2", "3", B57600, false, false, true, "57600/D5/S1/P1/F2"},
        {2, "", "", "", "", "", B115200, false, false, false, "115200/D8/S1/P0/F0"},
        {2, "3", "3", "7", "9", "1", B115200, false, false, false, "115200/D6/S1/P0/F0"},
        {1, "5", "2", "2", "3", "2", B4800, true, true, false, "4800/D7/S2/P2/F1"},
        {1, "9", "4", "1", "2", "3", B57600, false, false, true, "57600/D5/S1/P1/F2"},
    };
    // keys, other and mine run in parallel: index k is the same setting in all three, and the
    // loop's 5 is their common length.
    const char* const keys[] = {"dtu_baudrate", "dtu_databit", "dtu_stopbit", "dtu_parity", "dtu_flowctrl"};
    const char* const other[] = {"7", "3", "1", "1", "1"};  // 19200/D6/S1/P0/F0
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + ": " + c.line);
        const char* const mine[] = {c.baud, c.data, c.stop, c.parity, c.flow};
        const std::string suffix = c.port == 1 ? "" : "1", other_suffix = c.port == 1 ? "1" : "";
        for (int k = 0; k < 5; k++) {
            root.nvram_set(keys[k] + suffix, mine[k]);
            root.nvram_set(keys[k] + other_suffix, other[k]);
        }
        root.nvram_set("dtu_inval" + suffix, "35");
        root.nvram_set("dtu_mtu" + suffix, "200");
        root.nvram_set("dtu_inval" + other_suffix, "70");
        root.nvram_set("dtu_mtu" + other_suffix, "900");
        root.nvtmp_set("serial_data", a.slave_path() + "," + b.slave_path());
        root.nvram_set("dtu_ser1en", "1");
        open_as(1);
        // The log keeps growing over the rows, and several rows expect the same 19200 line for the
        // same neighbour. Searching from this offset keeps an older row's line from satisfying the
        // check.
        const size_t before = root.messages().size();
        ASSERT_EQ(dtu_serial_open(), 0);
        const std::string log = root.messages().substr(before);
        const dtu_serial& s = dtu_self().serials[c.port - 1];
        // The other record: port 1 gives index 1, port 2 gives index 0.
        const dtu_serial& n = dtu_self().serials[2 - c.port];
        termios t{};
        ASSERT_EQ(tcgetattr(s.fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // The pty driver forces 8 data bits without parity, so those two
        // show only in the log line.
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.ixon);
        EXPECT_EQ(s.inval, 35);
        EXPECT_EQ(s.mtu, 200);
        ASSERT_EQ(tcgetattr(n.fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), B19200) << "the other port";
        EXPECT_EQ(n.inval, 70);
        EXPECT_EQ(n.mtu, 900);
        const std::string& path = c.port == 1 ? a.slave_path() : b.slave_path();
        const std::string& other_path = c.port == 1 ? b.slave_path() : a.slave_path();
        EXPECT_NE(log.find(path + ": " + c.line + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find(other_path + ": 19200/D6/S1/P0/F0\n"), std::string::npos) << log;
        dtu_serial_close_all();
    }
}

TEST_F(SerialPorts, DownlinkConnectionReplacesPortOneAndNewestWins)
{
    int port = rtest::free_tcp_port();
    root.nvram_set("dtu_downlink_port", std::to_string(port));
    open_as(1);
    int lfd = downlink_server_open();
    ASSERT_GT(lfd, 0);
    // While nobody is connected, the listener leaves the first record without a descriptor and
    // with port number 0, unlike a serial open, which numbers it 1.
    EXPECT_EQ(dtu_self().serials[0].fd, -1);
    EXPECT_EQ(dtu_self().serials[0].port, 0);
    EXPECT_EQ(dtu_self().serials[0].txsize, 0);
    EXPECT_TRUE(root.wait_command("iptables -I INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT", 3000));
    EXPECT_TRUE(root.wait_log("Down link TCP Server Listen ANY:" + std::to_string(port), 3000));

    rtest::Conn first = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(first.valid());
    ASSERT_EQ(downlink_accept(lfd), 0);
    EXPECT_TRUE(root.wait_log("downlink Connect 127.0.0.1:", 3000));
    // The zero and the 0xFF show that the data goes out by length, not as text that ends at a NUL.
    const uint8_t hello[] = {'h', 'i', 0, 0xFF};
    dtu_serial_send(nullptr, nullptr, hello, 4);
    rtest::bytes got;
    ASSERT_TRUE(first.read_exact(got, 4, 5000));
    EXPECT_EQ(got, rtest::bytes(hello, hello + 4));

    rtest::Conn second = rtest::tcp_connect(port, 5000);
    ASSERT_EQ(downlink_accept(lfd), 0);
    EXPECT_TRUE(root.wait_log("close old fd", 3000));
    EXPECT_TRUE(first.closed(5000));
    dtu_serial_send(nullptr, nullptr, hello, 4);
    ASSERT_TRUE(second.read_exact(got, 4, 5000));
    // Two sends of 4 bytes: the count carries on when a new connection replaces the old one, and
    // the statistics file shows the same total.
    EXPECT_EQ(dtu_self().serials[0].ser_tx, 8u);
    EXPECT_NE(root.read_file("/tmp/.dtupkg1").find("1-0 serrcv>0 sersend>8"), std::string::npos);
    close(lfd);
}

TEST_F(SerialPorts, DownlinkPeerThatStopsReadingDoesNotBlock)
{
    int port = rtest::free_tcp_port();
    root.nvram_set("dtu_downlink_port", std::to_string(port));
    open_as(1);
    int lfd = downlink_server_open();
    ASSERT_GT(lfd, 0);
    // The peer is kept open but not read from, so its receive buffer fills and the sends start to
    // back up.
    rtest::Conn peer = rtest::tcp_connect(port, 5000);
    ASSERT_EQ(downlink_accept(lfd), 0);
    std::vector<uint8_t> big(65536, 0x5A);
    // Far more than the socket buffers and the ring hold: every call returns
    // at once; what the ring cannot keep is dropped, with one warning for
    // the burst when the run ends.
    for (int i = 0; i < 200; i++) dtu_serial_send(nullptr, nullptr, big.data(), static_cast<int>(big.size()));
    EXPECT_GT(dtu_serial_ring_used(dtu_self().serials[0]), DTU_SERIAL_RING / 2);
    dtu_serial_close_all();
    EXPECT_TRUE(root.wait_log("(0)serial(downlink tcp) sndbuf overflow", 3000));
    close(lfd);
}

}  // namespace
