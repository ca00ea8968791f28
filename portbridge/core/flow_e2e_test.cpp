// Flow control of the real portbridge binary between a pseudo-terminal and
// loopback centres: a TCP stream toward a slower consumer (the serial line,
// a centre that stops reading) is held back, never dropped; UDP toward a
// full serial output drops and says so once.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/bridge_testkit.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

// Megabytes moved by the large cases: ROUTER_FLOW_TEST_MB, else smaller
// under an emulator or a sanitizer.  The checks are byte-exact at any size.
size_t test_mb(size_t normal)
{
    if (const char* e = std::getenv("ROUTER_FLOW_TEST_MB"); e && std::atoi(e) > 0)
        return static_cast<size_t>(std::atoi(e));
    if (const char* w = std::getenv("ROUTER_EXEC_WRAPPER"); w && w[0]) return normal / 8 + 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return normal / 4 + 1;
#else
    return normal;
#endif
}

bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes v(n);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t r = rng();
        std::memcpy(&v[i], &r, 4);
    }
    return v;
}

std::string plain_row(int port)
{
    return "4,dev1,0,127.0.0.1," + std::to_string(port) + ",1,,,1,0,1;";
}

// Counters of the byte-counter file: network read/sent, serial read/written.
struct counters {
    long netrcv = -1, netsend = -1, serrcv = -1, sersend = -1;
};
counters read_counters(rtest::PrivateRoot& root)
{
    counters c;
    std::string pkg = root.read_file("/tmp/.dtupkg1");
    std::sscanf(pkg.c_str(), "1-%*d %*s netrcv>%ld netsend>%ld\n1-%*d serrcv>%ld sersend>%ld", &c.netrcv,
                &c.netsend, &c.serrcv, &c.sersend);
    return c;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Reads the pty's master until `want` bytes came or nothing came for
// idle_ms, at most `chunk` bytes per read with `pause_us` after each read:
// a serial line slower than any centre.
bytes read_slowly(int fd, size_t want, size_t chunk, int pause_us, int idle_ms)
{
    bytes got;
    got.reserve(want);
    std::vector<uint8_t> buf(chunk);
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, idle_ms) <= 0) break;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        if (pause_us) usleep(static_cast<useconds_t>(pause_us));
    }
    return got;
}

class BridgeFlow : public bridgetest::BridgeProcess {};

TEST_F(BridgeFlow, CentreOutrunningTheSerialLineLosesNoByte)
{
    struct Case {
        const char* name;
        size_t size;
        const char* baud_code;
        size_t chunk;   // bytes the line takes at a time
        int pause_us;   // after each
    } cases[] = {
        {"unthrottled stream", test_mb(30) << 20, "9", 16384, 500},
        {"200 KB at once toward 9600 baud", 200000, "6", 256, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prog.stop();
        const size_t log_from = root.messages().size();
        root.nvram_set("dtu_baudrate", c.baud_code);
        root.nvram_set("dtu_mode", "1");
        rtest::TcpListener centre;
        root.nvram_set("dtu_clientmode", plain_row(centre.port()));
        ASSERT_TRUE(prog.start());
        auto conn = centre.accept(10000);
        ASSERT_TRUE(conn.valid());
        ASSERT_TRUE(root.wait_log("(1)TCP Connected", 5000));

        const bytes down = random_bytes(c.size, static_cast<unsigned>(c.size));
        std::thread sender([&] { conn.send(down); });
        bytes got = read_slowly(pty.master(), down.size(), c.chunk, c.pause_us, 20000);
        sender.join();
        EXPECT_EQ(down.size(), got.size());
        EXPECT_TRUE(got == down) << "the bytes differ";
        std::string log = root.messages().substr(log_from);
        EXPECT_EQ(0u, count_of(log, "sndbuf overflow")) << log;
        EXPECT_EQ(0u, count_of(log, "Disconnected")) << log;
    }
}

TEST_F(BridgeFlow, CentreThatStopsReadingGetsEveryCachedRecordOnceInOrder)
{
    // The centre reads nothing while megabytes arrive on the serial line:
    // records wait in the cache (dtu_cache 1) behind the link's unsent
    // rest, and go out in order once the centre reads again.  (Without the
    // cache's hold, the rest of a stalled stream was queued in the link and
    // lost when it overflowed and closed the link.)
    root.nvram_set("dtu_cache", "1");
    root.nvram_set("dtu_mode", "1");
    rtest::TcpListener centre;
    root.nvram_set("dtu_clientmode", plain_row(centre.port()));
    ASSERT_TRUE(prog.start());
    auto conn = centre.accept(10000);
    ASSERT_TRUE(conn.valid());
    int small = 65536;
    setsockopt(conn.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(root.wait_log("(1)TCP Connected", 5000));

    // Serial data in blocks until the bridge holds a megabyte that the
    // centre has not taken (the kernel's buffers are full by then).
    const bytes all = random_bytes(16u << 20, 41);
    bytes up;
    counters k;
    for (size_t off = 0; off < all.size(); off += 256 * 1024) {
        bytes block(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + 256 * 1024));
        ASSERT_TRUE(pty.write(block));
        up.insert(up.end(), block.begin(), block.end());
        ASSERT_TRUE(rtest::poll_until(60000, [&] {
            k = read_counters(root);
            return k.serrcv == static_cast<long>(up.size());
        })) << "serial bytes read: " << k.serrcv;
        if (k.serrcv - k.netsend >= 1024 * 1024) break;
    }
    ASSERT_GE(k.serrcv - k.netsend, 1024 * 1024) << "the centre's socket never filled";

    bytes got;
    EXPECT_TRUE(conn.read_exact(got, up.size(), 60000));
    EXPECT_TRUE(got == up) << got.size() << " of " << up.size();
    EXPECT_TRUE(rtest::quiet(conn.fd(), 300)) << "bytes sent twice";
    std::string log = root.messages();
    EXPECT_EQ(0u, count_of(log, "write net error")) << log;
    EXPECT_EQ(0u, count_of(log, "Serial cache full")) << log;
    EXPECT_EQ(0u, count_of(log, "Disconnected")) << log;
}

TEST_F(BridgeFlow, UdpBurstBeyondTheOutputRingDropsAndLogsOnce)
{
    int port = rtest::free_udp_port();
    root.nvram_set("dtu_mode", "2");
    root.nvram_set("dtu_servmode", "11");
    root.nvram_set("dtu_servport", std::to_string(port));
    ASSERT_TRUE(prog.start());
    ASSERT_TRUE(root.wait_log("UDP Server ANY:" + std::to_string(port), 10000));

    // 1.5 MiB of datagrams that nobody reads off the line: beyond the 1 MiB
    // ring.  Each 4-byte word holds its offset, so every kept byte shows
    // where it came from.
    const size_t total = 1536 * 1024;
    bytes sent(total);
    for (size_t i = 0; i < total; i += 4) {
        uint32_t v = static_cast<uint32_t>(i);
        std::memcpy(&sent[i], &v, 4);
    }
    rtest::UdpPeer peer;
    for (size_t off = 0; off < total; off += 1024) {
        ASSERT_TRUE(peer.send_to(port, bytes(sent.begin() + static_cast<long>(off),
                                             sent.begin() + static_cast<long>(off + 1024))));
        // Keep within the socket's receive buffer.
        if ((off / 1024) % 64 == 63) {
            long want = static_cast<long>(off + 1024);
            rtest::poll_until(10000, [&] { return read_counters(root).netrcv >= want; });
        }
    }
    ASSERT_TRUE(rtest::poll_until(10000, [&] { return read_counters(root).netrcv == static_cast<long>(total); }));
    EXPECT_EQ(std::string::npos, root.messages().find("sndbuf overflow")) << "logged before the burst ended";

    bytes got = read_slowly(pty.master(), total, 65536, 0, 1000);
    ASSERT_LT(got.size(), total);
    ASSERT_GT(got.size(), 1000000u);
    // What arrives is the sent stream with runs cut out, in order.
    size_t from = 0;
    for (size_t i = 0; i + 8 <= got.size();) {
        if (std::memcmp(&got[i], &sent[from], 8) == 0) {
            i += 8;
            from += 8;
            continue;
        }
        const uint8_t* at = static_cast<const uint8_t*>(memmem(&sent[from], total - from, &got[i], 8));
        ASSERT_NE(nullptr, at) << "byte " << i << " is not from later in the stream";
        from = static_cast<size_t>(at - sent.data());
    }
    ASSERT_TRUE(root.wait_log("sndbuf overflow", 5000));
    std::string log = root.messages();
    EXPECT_EQ(1u, count_of(log, "sndbuf overflow")) << log;
    int dropped = -1, msgs = -1;
    size_t at = log.find("sndbuf overflow");
    std::sscanf(log.c_str() + at, "sndbuf overflow %d bytes in %d messages", &dropped, &msgs);
    EXPECT_EQ(static_cast<long>(total - got.size()), dropped);
    EXPECT_GT(msgs, 0);
}

}  // namespace
