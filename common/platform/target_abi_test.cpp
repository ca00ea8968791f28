// What the programs take for granted about the machine they run on.  The router
// is 32-bit little-endian MIPS: long, pointers and time_t are 32 bits there, and
// signal, socket-type and errno numbers are not those of a PC.  These tests run
// in every build; in the cross build they run on the router's instruction set,
// which is where a PC-only assumption shows.
#include "common/platform/clock.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "tests/support/root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

TEST(TargetAbi, DataModelAndByteOrder)
{
    EXPECT_EQ(CHAR_BIT, 8);
    EXPECT_EQ(sizeof(int), 4u);
#if defined(__mips__)
    // o32: the router's ABI.
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_EQ(sizeof(void*), 4u);
    EXPECT_EQ(sizeof(size_t), 4u);
    EXPECT_EQ(__BYTE_ORDER__, __ORDER_LITTLE_ENDIAN__);
#endif
    EXPECT_EQ(sizeof(long), sizeof(void*));

    // The order the compiler believes in is the order the machine stores.
    const uint32_t word = 0x11223344u;
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &word, sizeof word);
    const std::array<uint8_t, 4> little{0x44, 0x33, 0x22, 0x11};
    const std::array<uint8_t, 4> big{0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(bytes, __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? little : big);

    // Network order stays big-endian whatever the host order.
    const uint16_t port = htons(502);
    std::array<uint8_t, 2> wire{};
    std::memcpy(wire.data(), &port, sizeof port);
    EXPECT_EQ(wire, (std::array<uint8_t, 2>{0x01, 0xF6}));
}

TEST(TargetAbi, TimeWidthAndMillisecondRule)
{
    // glibc gives time_t the width of long unless the build asks for 64 bits.
#if defined(_TIME_BITS) && _TIME_BITS == 64
    EXPECT_EQ(sizeof(time_t), 8u);
#else
    EXPECT_EQ(sizeof(time_t), sizeof(long));
#endif

    // The millisecond rule wraps at 2^32 ms (49.7 days of uptime) on every
    // machine, whatever the width of tv_sec: intervals across the wrap stay right.
    struct Case {
        long sec_then, usec_then, sec_now, usec_now;
        int32_t diff;
    };
    const Case cases[] = {
        {4294967L, 0, 4294967L, 296000L, 296},      // 4294967296 ms wraps to 0
        {4294966L, 500000L, 4294968L, 0, 1500},     // across the wrap
        {2147483L, 647000L, 2147483L, 649000L, 2},  // past INT32_MAX ms
        {0x7ffffffeL, 999999L, 0x7fffffffL, 1000L, 1},  // largest 32-bit tv_sec
        {100L, 1L, 100L, 1000L, 0},                 // partial milliseconds round up
    };
    for (const Case& c : cases) {
        struct timeval then{}, now{};
        then.tv_sec = static_cast<time_t>(c.sec_then);
        then.tv_usec = static_cast<suseconds_t>(c.usec_then);
        now.tv_sec = static_cast<time_t>(c.sec_now);
        now.tv_usec = static_cast<suseconds_t>(c.usec_now);
        EXPECT_EQ(tv_diff_ms(now, then), c.diff) << c.sec_then << " -> " << c.sec_now;
    }
    const struct timeval at_wrap{4294967, 296000};
    EXPECT_EQ(tv_ms(at_wrap), 0u);
}

class TargetAbiRoot : public ::testing::Test {
protected:
    // Signals below go to init: only ever recorded.
    void SetUp() override { ASSERT_TRUE(router_private_root()); }
    std::vector<std::string> commands() const { return root_.commands(); }
    rtest::ScopedRoot root_;
};

// Signals are named from the target's own numbering: on MIPS SIGUSR1/SIGUSR2 are
// 16/17 and SIGCHLD is 18, so a table built from a PC's numbers names the wrong
// signal (17 is SIGCHLD on a PC).
TEST_F(TargetAbiRoot, SignalsAreRecordedByTheirTargetNames)
{
    ASSERT_EQ(router_kill(1, SIGUSR1), 0);
    ASSERT_EQ(router_kill(1, SIGUSR2), 0);
    ASSERT_EQ(router_kill(1, SIGHUP), 0);
    ASSERT_EQ(router_kill(1, SIGTERM), 0);
    EXPECT_EQ(commands(), (std::vector<std::string>{"kill -USR1 1", "kill -USR2 1", "kill -HUP 1",
                                                    "kill -TERM 1"}));
#if defined(__mips__)
    EXPECT_EQ(SIGUSR1, 16);
    EXPECT_EQ(SIGUSR2, 17);
    EXPECT_EQ(SIGCHLD, 18);
#endif
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Waits for a non-blocking connect; the socket's SO_ERROR or -1 on timeout.
int connect_result(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) != 1) return -1;
    int err = -1;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return err;
}

// MIPS swaps the numbers of SOCK_STREAM and SOCK_DGRAM and numbers errno values
// such as EINPROGRESS and ECONNREFUSED differently; the transports depend on both.
TEST(TargetAbi, SocketTypesAndConnectErrors)
{
#if defined(__mips__)
    EXPECT_EQ(SOCK_STREAM, 2);
    EXPECT_EQ(SOCK_DGRAM, 1);
    EXPECT_EQ(EINPROGRESS, 150);
    EXPECT_EQ(ECONNREFUSED, 146);
#endif
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        Fd s(socket(AF_INET, type, 0));
        ASSERT_GE(s.fd, 0);
        int got = -1;
        socklen_t len = sizeof got;
        ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &got, &len), 0);
        EXPECT_EQ(got, type);
    }

    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_GE(listener.fd, 0);
    sockaddr_in any = loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    const uint16_t open_port = bound_port(listener.fd);
    ASSERT_NE(open_port, 0);

    // A port nobody listens on: bind one, note it, close it.
    uint16_t closed_port = 0;
    {
        Fd probe(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(bind(probe.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        closed_port = bound_port(probe.fd);
    }
    ASSERT_NE(closed_port, 0);

    // Blocking connect: the failure comes back as the call's errno.
    {
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in to = loopback(closed_port);
        EXPECT_EQ(connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    // Non-blocking connect, as the client transports do it: EINPROGRESS (or at
    // once), then SO_ERROR.  Compare SO_ERROR with 0 only: qemu's user mode
    // hands it over in the build machine's numbering (111, not the router's 146).
    for (const uint16_t port : {open_port, closed_port}) {
        const bool refused = port == closed_port;
        Fd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ASSERT_GE(s.fd, 0);
        const sockaddr_in to = loopback(port);
        int result = connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (result != 0) {
            if (errno == EINPROGRESS) {
                result = connect_result(s.fd);
                ASSERT_NE(result, -1) << "no outcome within 10 s, port " << port;
            } else {
                EXPECT_EQ(errno, ECONNREFUSED) << "port " << port;
            }
        }
        EXPECT_EQ(result != 0, refused) << "port " << port;
    }
}

}  // namespace
