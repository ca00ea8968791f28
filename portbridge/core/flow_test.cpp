// The output ring under a TCP stream toward a slow line: the loop's rule
// (read a link only while every ring has room for a full read) keeps the
// ring within its flow window, its data near the start of the buffer, and
// every byte in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/harness.h"

namespace {

using rtest::bytes;

class RingFlow : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    int fds[2] = {-1, -1};

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.enter();
        dtu_pkt_stats_defer(true);  // as on the loop thread: no file rewrite per write
        for (int i = 0; i < DTU_MAX_SERIAL; i++) {
            memset(&dtu_self().serials[i], 0, sizeof dtu_self().serials[i]);
            dtu_self().serials[i].port = i + 1;
            dtu_self().serials[i].fd = -1;
        }
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        dtu_serial& s = dtu_self().serials[0];
        s.fd = fds[1];
        s.txsize = DTU_SERIAL_RING;
        s.txbuf = static_cast<uint8_t*>(malloc(DTU_SERIAL_RING));
    }
    void TearDown() override
    {
        dtu_serial_close_all();
        dtu_pkt_stats_defer(false);
        close(fds[0]);
        root.leave();
    }
};

TEST_F(RingFlow, SlowLineKeepsTheRingWithinItsWindowAndEveryByteInOrder)
{
    dtu_serial& s = dtu_self().serials[0];
    const size_t total = 2u << 20;
    bytes sent(total);
    for (size_t i = 0; i < total; i++) sent[i] = static_cast<uint8_t>(i * 131 + i / 977);

    bytes got;
    got.reserve(total);
    size_t off = 0;
    int max_tail = 0;
    uint8_t buf[3000];
    unsigned step = 0;
    while (got.size() < total) {
        // A centre with more to send: a network read whenever the loop
        // would read the link.
        if (off < total && dtu_serial_takes_net_read()) {
            int n = static_cast<int>(std::min<size_t>(DTU_NET_RXBUF, total - off));
            dtu_serial_send(nullptr, nullptr, sent.data() + off, n);
            off += static_cast<size_t>(n);
        }
        // The line takes a little, in pieces of varying size.
        ssize_t r = read(fds[0], buf, 500 + (step++ * 397) % 2500);
        if (r > 0) got.insert(got.end(), buf, buf + r);
        if (!dtu_serial_ring_empty(s)) {
            pollfd p{s.fd, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1) dtu_serial_drain(&s);
        }
        max_tail = std::max({max_tail, s.txtail, s.txhead});
        ASSERT_LE(dtu_serial_ring_used(s), DTU_SERIAL_FLOW_HOLD);
    }
    EXPECT_TRUE(got == sent);
    EXPECT_LE(max_tail, DTU_SERIAL_FLOW_WINDOW) << "the ring walked beyond its window";
    EXPECT_EQ(std::string::npos, root.messages().find("sndbuf overflow"));
}

}  // namespace
