// The serial side of the real portbridge binary under a private root: the
// downlink connection in place of port 1, the serial cache holding data
// until a link is up, and the WAN restart request of the redial cycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/bridge_testkit.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

std::string row(int type, int port)
{
    return std::to_string(type) + ",dev1,0,127.0.0.1," + std::to_string(port) + ",1,,,1,0,1;";
}

// A centre that starts listening on a given port only when the test says.
struct LateCentre {
    int fd = -1;
    // Failure to bind or listen shows only as fd left at -1, so the caller has to check fd before
    // it waits for a connection.
    explicit LateCentre(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Has to come before bind to have an effect: it lets the port be bound even while old
        // connections on it linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 4) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~LateCentre()
    {
        if (fd >= 0) close(fd);
    }
    // Waits at most timeout_ms for the program to dial in. Without a listener or a connection in
    // time it returns a default Conn, so callers test valid() first.
    rtest::Conn accept(int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || poll(&p, 1, timeout_ms) != 1) return rtest::Conn();
        return rtest::Conn(::accept(fd, nullptr, nullptr));
    }
};

class SerialSide : public bridgetest::BridgeProcess {
protected:
    // Starts nothing: a test first adds its own dtu_clientmode row, then calls prog.start(). The
    // cache test leaves prog alone and runs a program of its own for each case.
    void SetUp() override
    {
        seed({.inval = "20", .redialtm = "2", .redialwait = "2"});
        root.nvram_set("dtu_mode", "1");
    }
};

TEST_F(SerialSide, DownlinkConnectionStandsInForPortOne)
{
    rtest::TcpListener centre;
    int dport = rtest::free_tcp_port();
    root.nvram_set("dtu_clientmode", row(4, centre.port()));
    root.nvram_set("dtu_downlink_mode", "1");
    root.nvram_set("dtu_downlink_port", std::to_string(dport));
    ASSERT_TRUE(prog.start());
    // The line is logged once the socket listens, so the connect below cannot come too early.
    ASSERT_TRUE(root.wait_log("Down link TCP Server Listen ANY:" + std::to_string(dport), 10000));
    auto c = centre.accept(10000);
    ASSERT_TRUE(c.valid());

    auto first = rtest::tcp_connect(dport, 5000);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(root.wait_log("downlink Connect 127.0.0.1:", 5000));
    ASSERT_TRUE(first.send("up from the downlink"));
    bytes got;
    ASSERT_TRUE(c.read_exact(got, 20, 5000));
    EXPECT_EQ(rtest::to_string(got), "up from the downlink");
    ASSERT_TRUE(c.send("down to it"));
    ASSERT_TRUE(first.read_exact(got, 10, 5000));
    EXPECT_EQ(rtest::to_string(got), "down to it");

    // downlink_accept logs "close old fd", closes the first connection and only then stores the
    // new descriptor in record 0, which is why the first client sees its stream end.
    auto second = rtest::tcp_connect(dport, 5000);
    ASSERT_TRUE(root.wait_log("close old fd", 5000));
    EXPECT_TRUE(first.closed(5000));
    // dtu_serial_send writes to the descriptor record 0 holds now, so these bytes must come out of
    // the second connection.
    ASSERT_TRUE(c.send("to the newest"));
    ASSERT_TRUE(second.read_exact(got, 13, 5000));
    EXPECT_EQ(rtest::to_string(got), "to the newest");
    EXPECT_TRUE(pty.read_for(200).empty()) << "the serial port is not used in downlink mode";

    second.close();
    EXPECT_TRUE(root.wait_log("Down link Disconnected", 5000));
}

TEST_F(SerialSide, CacheHoldsSerialDataUntilALinkIsUp)
{
    for (const char* cache : {"1", "0"}) {
        SCOPED_TRACE(std::string("dtu_cache ") + cache);
        rtest::PrivateRoot r2;  // a fresh root and program per case
        rtest::Pty p2;
        r2.nvram_set("syslog_pri_ur", "6");
        r2.nvram_set("lan_ipaddr", "127.0.0.1");
        r2.nvram_set("dtu_mode", "1");
        // A record such as "record 0|" is 9 bytes, far below the 1024 byte limit, so only the 20
        // ms of silence completes its chunk. The 60 ms pause between writes leaves room for that.
        r2.nvram_set("dtu_inval", "20");
        r2.nvram_set("dtu_mtu", "1024");
        r2.nvram_set("dtu_conn_mode", "1");
        r2.nvram_set("dtu_cli_redialtm", "3");
        r2.nvram_set("dtu_cli_redialivl", "1");
        r2.nvram_set("dtu_cli_redialwait", "1");
        r2.nvram_set("dtu_cache", cache);
        int port = rtest::free_tcp_port();
        r2.nvram_set("dtu_clientmode", row(4, port));
        r2.nvtmp_set("serial_data", p2.slave_path());
        rtest::Program p(r2, rtest::binary_path("portbridge"));
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(r2.wait_log("Seial INIT: ", 10000));
        // Nobody listens on the port yet, so the records written from here on meet a program
        // without a link.
        ASSERT_TRUE(r2.wait_log("(1)Connect 127.0.0.1:" + std::to_string(port), 10000));

        std::string sent;
        for (int i = 0; i < 5; i++) {
            std::string rec = "record " + std::to_string(i) + "|";
            sent += rec;
            ASSERT_TRUE(p2.write(rec));
            std::this_thread::sleep_for(std::chrono::milliseconds(60));  // one chunk each
        }
        // Give the bytes time to be read and cached before the centre appears.
        for (int i = 0; i < 100; i++) {
            // The five records make 45 bytes, so the loop looks for "serrcv>45" in the counter
            // file, for about 5 seconds at most. The case without a cache depends on this wait:
            // records read only after the link is up could reach the centre ahead of "after|".
            if (r2.read_file("/tmp/.dtupkg1").find("serrcv>" + std::to_string(sent.size())) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        LateCentre centre(port);
        ASSERT_GE(centre.fd, 0);
        auto c = centre.accept(15000);
        ASSERT_TRUE(c.valid());
        ASSERT_TRUE(p2.write("after|"));
        if (std::string(cache) == "1") {
            bytes got;
            ASSERT_TRUE(c.read_exact(got, sent.size() + 6, 5000)) << rtest::to_string(got) << r2.messages();
            EXPECT_EQ(rtest::to_string(got), sent + "after|") << "held records go out oldest first";
        } else {
            bytes got;
            // Six bytes are enough to tell: had a record been kept, the stream would begin with
            // "record" instead of "after|".
            ASSERT_TRUE(c.read_exact(got, 6, 5000));
            EXPECT_EQ(rtest::to_string(got), "after|") << "without dtu_cache 1 nobody keeps them";
        }
        p.stop();
    }
}

TEST_F(SerialSide, UsedUpRedialCycleAsksRedialToRestartWan1)
{
    root.nvram_set("w1_kponm", "7");
    root.nvram_set("w2_kponm", "2");
    int port = rtest::free_tcp_port();  // nothing listens there
    root.nvram_set("dtu_clientmode", row(4, port));
    ASSERT_TRUE(prog.start());
    // The supervisor's side: honour each request by removing it.
    int seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
        // Clearing the key is what separates one request from the next; left at "1", the same
        // request would be counted again on the next pass, 100 ms later.
        if (root.nvtmp_get("qtxstopwan1") == "1") {
            seen++;
            root.nvtmp_set("qtxstopwan1", "");
        }
        EXPECT_NE(root.nvtmp_get("qtxstopwan2"), "1");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop stops at two, so a smaller number means that the 20 seconds ran out first.
    EXPECT_EQ(seen, 2) << "one request per used-up cycle";
}

}  // namespace
