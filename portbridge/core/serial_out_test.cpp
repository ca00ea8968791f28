// The writer toward the serial ports: direct writes, the output ring, its
// drop-oldest rule and its drain, against ports that stop reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/platform/modem.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return b;
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes filler until the descriptor takes no more; the byte count.
size_t fill_once(int fd)
{
    uint8_t buf[512];
    memset(buf, 'F', sizeof buf);
    size_t total = 0;
    for (;;) {
        ssize_t w = write(fd, buf, sizeof buf);
        if (w <= 0) w = write(fd, buf, 1);  // a tty may take a few more in smaller pieces
        if (w <= 0) return total;
        total += static_cast<size_t>(w);
    }
}
// A tty moves bytes toward its master in the background, so it is full
// only once it has taken nothing for a while.
size_t fill_until_blocked(int fd)
{
    size_t total = 0;
    for (int quiet = 0; quiet < 3;) {
        size_t n = fill_once(fd);
        total += n;
        quiet = n ? 0 : quiet + 1;
        usleep(10000);
    }
    return total;
}

class SerialOut : public ::testing::Test {
protected:
    rtest::PrivateRoot root;

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.enter();
        dtu_self().inst = 1;
        for (int i = 0; i < DTU_MAX_SERIAL; i++) {
            memset(&dtu_self().serials[i], 0, sizeof dtu_self().serials[i]);
            dtu_self().serials[i].port = i + 1;
            dtu_self().serials[i].fd = -1;
        }
    }
    void TearDown() override
    {
        dtu_serial_close_all();
        root.leave();
    }

    // Attaches descriptor fd as record idx with a ring of ring_size bytes.
    dtu_serial& attach(int idx, int fd, int ring_size = DTU_SERIAL_RING)
    {
        dtu_serial& s = dtu_self().serials[idx];
        s.fd = fd;
        s.txsize = ring_size;
        s.txbuf = static_cast<uint8_t*>(malloc(static_cast<size_t>(ring_size)));
        return s;
    }

    int open_slave(const rtest::Pty& pty)
    {
        int fd = open(pty.slave_path().c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        EXPECT_GE(fd, 0);
        at_setup_tty(fd, 115200, 0, 0, 8, 1, 0);
        return fd;
    }

    // Reads `reader` until `want` bytes came, draining the ring of `s`
    // whenever its port can take more.
    bytes collect(dtu_serial& s, int reader, size_t want)
    {
        bytes got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        uint8_t buf[4096];
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            if (!dtu_serial_ring_empty(s)) {
                pollfd p{s.fd, POLLOUT, 0};
                if (poll(&p, 1, 5) == 1 && (p.revents & POLLOUT)) dtu_serial_drain(&s);
            } else if (n <= 0) {
                pollfd p{reader, POLLIN, 0};
                poll(&p, 1, 5);
            }
        }
        return got;
    }
};

TEST_F(SerialOut, PortThatStopsReadingKeepsOrderThroughTheRing)
{
    rtest::Pty pty;
    set_nonblock(pty.master());
    dtu_serial& s = attach(0, open_slave(pty));
    dtu_link link{};
    link.link_no = 3;

    bytes first = pattern(700, 1);
    dtu_serial_send(nullptr, &link, first.data(), static_cast<int>(first.size()));
    EXPECT_TRUE(dtu_serial_ring_empty(s)) << "an idle port takes a message directly";
    EXPECT_EQ(s.ser_tx, 700u);

    size_t filler = fill_until_blocked(s.fd);
    bytes m1 = pattern(1000, 10), m2 = pattern(1500, 20), m3 = pattern(900, 30);
    for (const bytes* m : {&m1, &m2, &m3}) EXPECT_EQ(dtu_serial_send(nullptr, &link, m->data(), static_cast<int>(m->size())), 0);
    EXPECT_EQ(dtu_serial_ring_used(s), 3400) << "a blocked port queues all; later messages go behind";
    EXPECT_TRUE(root.wait_log("(3)write serial error 11", 3000));

    bytes got = collect(s, pty.master(), first.size() + filler + 3400);
    ASSERT_EQ(got.size(), first.size() + filler + 3400);
    bytes expect = first;
    expect.insert(expect.end(), filler, 'F');
    for (const bytes* m : {&m1, &m2, &m3}) expect.insert(expect.end(), m->begin(), m->end());
    EXPECT_EQ(got, expect);
    EXPECT_TRUE(dtu_serial_ring_empty(s));
    EXPECT_EQ(s.ser_tx, 700u + 3400u);
    EXPECT_NE(root.read_file("/tmp/.dtupkg1").find("1-1 serrcv>0 sersend>4100"), std::string::npos);
}

TEST_F(SerialOut, SecondPortGetsWholeMessageWhenFirstTakesPart)
{
    rtest::Pty p1, p2;
    set_nonblock(p1.master());
    set_nonblock(p2.master());
    dtu_serial& s1 = attach(0, open_slave(p1));
    dtu_serial& s2 = attach(1, open_slave(p2));

    size_t filler = fill_until_blocked(s1.fd);
    uint8_t sink[1500];
    ssize_t freed = read(p1.master(), sink, sizeof sink);  // room for part of the message
    ASSERT_GT(freed, 0);

    bytes msg = pattern(6000, 77);
    dtu_serial_send(nullptr, nullptr, msg.data(), static_cast<int>(msg.size()));

    bytes on2 = collect(s2, p2.master(), msg.size());
    EXPECT_EQ(on2, msg);
    bytes on1 = collect(s1, p1.master(), filler - static_cast<size_t>(freed) + msg.size());
    ASSERT_GE(on1.size(), msg.size());
    EXPECT_EQ(bytes(on1.end() - static_cast<long>(msg.size()), on1.end()), msg);
}

// The drop-oldest rule on a small ring whose port takes nothing: after each
// sequence the ring holds the newest bytes of everything queued, in order.
TEST_F(SerialOut, RingDropsOldestWhenMessageMeetsTooLittleRoom)
{
    struct Case {
        const char* name;
        std::vector<int> sizes;
        int used_after;
        int overflows;
    } cases[] = {
        {"fits, wraps after a drop of 4096", {3000, 3000, 3000}, 4904, 1},
        {"exactly the free room also drops", {4000, 4192}, 4192, 1},
        {"message longer than 4096 drops its own length", {5000, 5000}, 5000, 1},
        {"many small ones", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 4904, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        dtu_serial& s = attach(0, fds[1], 8192);
        size_t filler = fill_until_blocked(fds[1]);
        std::string before = root.messages();

        bytes all;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            bytes m = pattern(static_cast<size_t>(c.sizes[i]), static_cast<uint8_t>(i * 40));
            dtu_serial_send(nullptr, nullptr, m.data(), static_cast<int>(m.size()));
            all.insert(all.end(), m.begin(), m.end());
            ASSERT_LT(s.txhead, s.txsize);
            ASSERT_LT(s.txtail, s.txsize);
        }
        EXPECT_EQ(dtu_serial_ring_used(s), c.used_after);

        bytes got = collect(s, fds[0], filler + static_cast<size_t>(c.used_after));
        // One warning per burst, with the bytes dropped, once the ring is empty.
        std::string log = root.messages().substr(before.size());
        size_t n = 0;
        for (size_t at = log.find("sndbuf overflow"); at != std::string::npos; at = log.find("sndbuf overflow", at + 1)) n++;
        EXPECT_EQ(static_cast<int>(n), c.overflows);
        long all_bytes = static_cast<long>(all.size());
        EXPECT_NE(log.find("sndbuf overflow " + std::to_string(all_bytes - c.used_after) + " bytes"), std::string::npos)
            << log;
        ASSERT_EQ(got.size(), filler + static_cast<size_t>(c.used_after));
        EXPECT_EQ(bytes(got.begin() + static_cast<long>(filler), got.end()), bytes(all.end() - c.used_after, all.end()));
        dtu_serial_close_all();
        close(fds[0]);
        memset(&s, 0, sizeof s);
        s.fd = -1;
    }
}

TEST_F(SerialOut, NothingHappensForEmptyMessagesOrClosedPorts)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    dtu_serial& s = attach(0, fds[1]);
    uint8_t b = 1;
    EXPECT_EQ(dtu_serial_send(nullptr, nullptr, &b, 0), 0);
    EXPECT_EQ(dtu_serial_send(nullptr, nullptr, &b, -5), 0);
    EXPECT_EQ(s.ser_tx, 0u);
    uint8_t buf[8];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
    close(fds[0]);
}

// A port that stays full logs its write error once for the burst: the first
// message that meets it at once, the count when a message is taken whole
// again; the next burst starts afresh.
TEST_F(SerialOut, FullPortLogsItsErrorOncePerBurst)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    attach(0, fds[1], 0);  // no ring: every message meets the port itself
    dtu_link link{};
    link.link_no = 3;
    auto count = [&](const std::string& what) {
        const std::string log = root.messages();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    const bytes m = pattern(100, 5);
    for (int burst = 1; burst <= 2; ++burst) {
        fill_once(fds[1]);
        for (int i = 0; i < 5; ++i) dtu_serial_send(nullptr, &link, m.data(), static_cast<int>(m.size()));
        // Each finished burst left two lines: its first message and its count.
        EXPECT_EQ(count("(3)write serial error 11"), static_cast<size_t>(2 * burst - 1)) << root.messages();
        EXPECT_EQ(count("(3)write serial error 11 in 5 messages"), static_cast<size_t>(burst - 1));
        bytes junk(1 << 20);
        while (read(fds[0], junk.data(), junk.size()) > 0) {
        }
        dtu_serial_send(nullptr, &link, m.data(), static_cast<int>(m.size()));  // taken whole: the burst ends
        EXPECT_EQ(count("(3)write serial error 11 in 5 messages"), static_cast<size_t>(burst));
    }
    close(fds[0]);
}

}  // namespace
