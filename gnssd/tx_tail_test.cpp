#include "gnssd/tx_tail.h"

#include "common/platform/clock.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rtest::bytes;

// Message k: its number in the first byte, then filler, len bytes in all.
bytes message(int k, size_t len)
{
    bytes m(len, static_cast<uint8_t>(0xA0 + k % 16));
    m[0] = static_cast<uint8_t>(k);
    return m;
}

// Sends messages until one is held; returns what was handed over in all.
bytes fill_until_held(tx_tail* t, int fd, size_t len)
{
    bytes all;
    for (int k = 0; !tx_tail_held(t) && k < 100000; ++k) {
        const bytes m = message(k, len);
        EXPECT_EQ(tx_tail_send(t, fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        all.insert(all.end(), m.begin(), m.end());
    }
    return all;
}

TEST(TxTail, HeldTailIsSentWholeWhenThePeerReadsAgain)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 4096;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    tx_tail t;
    EXPECT_EQ(tx_tail_flush(&t, sv[0]), 0);  // nothing held
    const bytes sent = fill_until_held(&t, sv[0], 700);
    ASSERT_TRUE(tx_tail_held(&t));
    // Nothing more may go out while a tail is held.
    const bytes next = message(7, 10);
    EXPECT_EQ(tx_tail_send(&t, sv[0], next.data(), next.size()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(tx_tail_flush(&t, sv[0]), 1);  // the peer still does not read

    // The peer reads: every message arrives whole and in order.
    bytes got;
    while (tx_tail_held(&t)) {
        const bytes some = rtest::drain(sv[1]);
        got.insert(got.end(), some.begin(), some.end());
        ASSERT_GE(tx_tail_flush(&t, sv[0]), 0);
    }
    const bytes rest = rtest::drain(sv[1]);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 0);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TxTail, AgeCountsFromTheFirstHeldByte)
{
    clock_manual(true);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tx_tail t;
    fill_until_held(&t, sv[0], 1000);
    clock_advance_ms(4999);
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 4999);
    EXPECT_EQ(tx_tail_flush(&t, sv[0]), 1);  // a failed attempt does not restart the count
    clock_advance_ms(1);
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 5000);
    clock_manual(false);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TxTail, AgeRestartsWhenThePeerTakesSomething)
{
    clock_manual(true);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tx_tail t;
    fill_until_held(&t, sv[0], 1000);
    clock_advance_ms(4000);
    tx_tail_note_progress(&t, sv[0], clock_now_ms());  // the first look only notes the queue
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 4000);
    clock_advance_ms(500);
    tx_tail_note_progress(&t, sv[0], clock_now_ms());  // nothing taken
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 4500);
    EXPECT_FALSE(rtest::drain(sv[1]).empty());          // the peer reads, slowly
    tx_tail_note_progress(&t, sv[0], clock_now_ms());
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 0);
    clock_advance_ms(300);
    EXPECT_EQ(tx_tail_age_ms(&t, clock_now_ms()), 300);
    clock_manual(false);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TxTail, AMessageTooLongToHoldFails)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tx_tail t;
    const bytes big(1 << 22, 0x55);  // far beyond any socket buffer and the tail
    EXPECT_EQ(tx_tail_send(&t, sv[0], big.data(), big.size()), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_FALSE(tx_tail_held(&t));
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(TxTail, GivingUpWithATailHeldResetsTheConnection)
{
    const struct {
        const char* what;
        bool held;
        bool reset;
    } cases[] = {{"tail held: reset", true, true}, {"nothing held: orderly end", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtest::TcpListener srv;
        rtest::Conn client = rtest::tcp_connect(srv.port(), 5000);
        ASSERT_TRUE(client.valid());
        rtest::Conn peer = srv.accept(5000);
        ASSERT_TRUE(peer.valid());
        int fd = ::dup(client.fd());
        client.close();
        tx_tail t;
        if (c.held) fill_until_held(&t, fd, 1000);
        ASSERT_EQ(tx_tail_held(&t), c.held);
        tx_tail_abort(&t, &fd);
        EXPECT_EQ(fd, -1);
        EXPECT_FALSE(tx_tail_held(&t));
        // The peer reads what reached it, then learns how the stream ended.
        ssize_t n;
        uint8_t buf[65536];
        do {
            ASSERT_TRUE(rtest::wait_readable(peer.fd(), 5000));
            n = ::recv(peer.fd(), buf, sizeof buf, 0);
        } while (n > 0);
        if (c.reset) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            EXPECT_EQ(n, 0);
        }
    }
}

}  // namespace
