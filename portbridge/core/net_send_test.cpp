// The writer toward the network: the unsent rest of a short send, a full
// socket refusing data, the bound on the rest, the stall watchdog and the
// byte counters, over real loopback TCP.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "common/platform/clock.h"
#include "core/link_testkit.h"
#include "tests/support/harness.h"

namespace {

class NetSend : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    linkkit::tcp_pair pair;
    dtu_link& l = dtu_self().links[0];

    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        linkkit::reset_records();
        l.active = 1;
        l.link_no = 1;
        l.fd = pair.sender;
        l.trans = &tcp_client_trans;
        l.peer = linkkit::loopback(1);
    }
    void TearDown() override
    {
        linkkit::reset_records();
        clock_manual(false);
    }

    // Flushes the link's tail whenever its socket can take more while the
    // receiver reads everything; returns what the receiver got.
    std::vector<uint8_t> resume_reading(size_t want)
    {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        for (int idle = 0; got.size() < want && idle < 500;) {
            if (dtu_net_pending(&l)) {
                pollfd p{l.fd, POLLOUT, 0};
                if (poll(&p, 1, 0) > 0) {
                    EXPECT_EQ(0, dtu_net_flush(&l));
                }
            }
            pollfd r{pair.receiver, POLLIN, 0};
            if (poll(&r, 1, 10) > 0) {
                ssize_t n = recv(pair.receiver, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.insert(got.end(), buf, buf + n);
                idle = 0;
            } else {
                idle++;
            }
        }
        return got;
    }
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

TEST_F(NetSend, FullSocketTakesNoMoreDataUntilItDrainsAndLosesNothing)
{
    // 40 KiB in serial-record-sized frames while the centre reads nothing
    // at first: far more than the socket buffers hold.  A refused frame is
    // the caller's to offer again (as the cache does); nothing is lost,
    // nothing is sent twice, the link stays up.
    auto data = random_bytes(40 * 1024, 1);
    std::vector<uint8_t> got;
    int refusals = 0;
    for (size_t off = 0; off < data.size();) {
        int len = static_cast<int>(std::min<size_t>(1000, data.size() - off));
        if (dtu_net_send(&l, data.data() + off, len) == 0) {
            off += static_cast<size_t>(len);
            continue;
        }
        ASSERT_GE(l.fd, 0) << "closed at " << off;
        // The centre reads again after a few refusals.
        if (++refusals >= 3) {
            auto part = resume_reading(off - got.size());
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_LT(refusals, 1000);
    }
    EXPECT_GE(refusals, 3) << "the socket buffers alone took everything";
    auto rest = resume_reading(data.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(data, got);
    EXPECT_FALSE(dtu_net_pending(&l));
    EXPECT_EQ(data.size(), l.net_tx);
    EXPECT_EQ(std::string::npos, root.messages().find("write net error"));
}

TEST_F(NetSend, ShortSendKeepsOnlyTheRestOfItsFrame)
{
    auto a = random_bytes(20000, 2);
    ASSERT_EQ(0, dtu_net_send(&l, a.data(), static_cast<int>(a.size())));
    ASSERT_TRUE(dtu_net_pending(&l));
    EXPECT_LT(l.net_tx, a.size());
    // Nothing new while the rest waits: the frame after it is refused.
    const uint8_t b[] = {0xAA, 0xBB};
    EXPECT_EQ(-1, dtu_net_send(&l, b, 2));
    EXPECT_GE(l.fd, 0);
    EXPECT_EQ(a, resume_reading(a.size()));
    ASSERT_EQ(0, dtu_net_send(&l, b, 2));
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), resume_reading(2));
}

TEST_F(NetSend, RestBeyondTheBoundClosesTheLink)
{
    auto frame = random_bytes(DTU_TXPEND_MAX + 65536, 3);
    EXPECT_EQ(-1, dtu_net_send(&l, frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(-1, l.fd);
    EXPECT_FALSE(dtu_net_pending(&l));
    EXPECT_TRUE(root.wait_log("(1)write net error", 5000));
    pair.sender = -1;  // closed by the link
}

TEST_F(NetSend, RefusedWithoutSocketOrData)
{
    const uint8_t b[] = {1};
    EXPECT_EQ(-1, dtu_net_send(&l, b, 0));
    EXPECT_EQ(-1, dtu_net_send(&l, b, -5));
    int fd = l.fd;
    l.fd = -1;
    EXPECT_EQ(-1, dtu_net_send(&l, b, 1));
    l.fd = fd;
    EXPECT_EQ(0u, l.net_tx);
}

TEST_F(NetSend, PeerGoneIsAWriteError)
{
    ::close(pair.receiver);
    pair.receiver = -1;
    const uint8_t b[100] = {};
    int rc = 0;
    // The first send may still land in the socket; the reset shows soon after.
    for (int i = 0; i < 50 && rc == 0; i++) {
        rc = dtu_net_send(&l, b, sizeof b);
        if (rc == 0) usleep(10000);
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, l.fd);
    EXPECT_TRUE(root.wait_log("(1)write net error", 5000));
}

TEST_F(NetSend, StallWatchdogClosesAfterTheLimitNotAtIt)
{
    clock_manual(true);
    l.txq_timeout = 2;
    l.txq_last = 0;
    auto frame = random_bytes(1024, 4);
    // Fill the path until the socket refuses frames.
    int rc = 0;
    for (int i = 0; i < 80 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 1024);
    ASSERT_EQ(-1, rc);
    ASSERT_GE(l.fd, 0);
    usleep(100000);  // let loopback settle the queue, then fill what it freed
    rc = 0;
    for (int i = 0; i < 4000 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 16);
    ASSERT_EQ(-1, rc);
    ASSERT_EQ(-1, dtu_net_send(&l, frame.data(), 16));  // stall clock starts here at the latest
    clock_advance_ms(2000);
    EXPECT_EQ(-1, dtu_net_send(&l, frame.data(), 16));
    EXPECT_GE(l.fd, 0);
    clock_advance_ms(1);
    EXPECT_EQ(-1, dtu_net_send(&l, frame.data(), 16));
    EXPECT_EQ(-1, l.fd);
    EXPECT_TRUE(root.wait_log("(1)txque write net error", 5000));
    EXPECT_TRUE(root.wait_log("(1)Get txque", 5000));
    pair.sender = -1;
}

TEST_F(NetSend, StallLimitsBeyondTheMillisecondRangeDoNotWrap)
{
    // 4294968 s is 704 ms once wrapped into 32 bits; -1 s wraps to about
    // 49 days.  Neither may close a link stalled for a few seconds.
    for (int limit : {4294968, 0x7fffffff, -1}) {
        SCOPED_TRACE(limit);
        linkkit::tcp_pair p;
        clock_manual(true);
        l.fd = p.sender;
        l.txq_timeout = limit;
        l.txq_last = 0;
        l.txq_time = timeval{};
        auto frame = random_bytes(1024, 5);
        int rc = 0;
        for (int i = 0; i < 80 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 1024);
        ASSERT_EQ(-1, rc);
        ASSERT_EQ(p.sender, l.fd);
        usleep(100000);
        rc = 0;
        for (int i = 0; i < 4000 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 16);
        ASSERT_EQ(-1, rc);
        ASSERT_EQ(-1, dtu_net_send(&l, frame.data(), 16));
        clock_advance_ms(5000);
        EXPECT_EQ(-1, dtu_net_send(&l, frame.data(), 16));
        EXPECT_EQ(p.sender, l.fd);
        dtu_net_drop_pending(&l);
        clock_manual(false);
    }
    l.fd = pair.sender;
}

TEST_F(NetSend, UdpSendWithoutPeerFailsAndForgetsNothingElse)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    l.fd = s;
    l.link_no = 0;
    l.trans = &udp_server_trans;
    l.peer = sockaddr_in{};
    const uint8_t b[] = {1, 2, 3};
    EXPECT_EQ(-1, dtu_net_send(&l, b, 3));
    EXPECT_EQ(s, l.fd) << "the server socket stays open";
    EXPECT_TRUE(root.wait_log("invalid addr", 5000));
    EXPECT_TRUE(root.wait_log("(0)write net error", 5000));
    ::close(s);
    l.fd = pair.sender;
}

// ---------------------------------------------------------------------------
// Gathered sends: the frames of a batch leave a TCP link in one send.

int counted_writes = 0;
int counting_write(int fd, const uint8_t* data, int len, const sockaddr_in* peer)
{
    counted_writes++;
    return sock_write(fd, data, len, peer);
}
const dtu_trans_ops counting_tcp = {1, nullptr, nullptr, sock_read, counting_write, link_close};
const dtu_trans_ops counting_udp = {0, nullptr, nullptr, sock_read, counting_write, link_close};

// Everything the socket holds now (a datagram socket: one entry per datagram).
std::vector<std::vector<uint8_t>> received(int fd, int wait_ms = 2000)
{
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[65536];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, out.empty() ? wait_ms : 50) > 0;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.emplace_back(buf, buf + n);
    }
    return out;
}

TEST_F(NetSend, BatchGoesOutInOneSendOnTcpAndOneDatagramAFrameOnUdp)
{
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> all;
    for (int i = 0; i < 6; i++) {
        frames.push_back(random_bytes(100 + 50 * static_cast<size_t>(i), 10 + static_cast<unsigned>(i)));
        all.insert(all.end(), frames.back().begin(), frames.back().end());
    }
    struct Case {
        const char* name;
        const dtu_trans_ops* trans;
        int writes;
    } cases[] = {{"tcp", &counting_tcp, 1}, {"udp", &counting_udp, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, c.trans->is_tcp ? SOCK_STREAM : SOCK_DGRAM, 0, sv));
        l.fd = sv[0];
        l.trans = c.trans;
        l.net_tx = 0;
        counted_writes = 0;
        dtu_net_batch_begin(&l);
        for (const auto& f : frames) ASSERT_EQ(0, dtu_net_send(&l, f.data(), static_cast<int>(f.size())));
        EXPECT_EQ(c.trans->is_tcp ? 0 : 6, counted_writes) << "nothing leaves a TCP link before the batch ends";
        dtu_net_batch_end(&l);
        EXPECT_EQ(c.writes, counted_writes);
        EXPECT_EQ(all.size(), l.net_tx);
        EXPECT_FALSE(dtu_net_pending(&l));
        auto got = received(sv[1]);
        if (c.trans->is_tcp) {
            std::vector<uint8_t> joined;
            for (const auto& g : got) joined.insert(joined.end(), g.begin(), g.end());
            EXPECT_EQ(all, joined);
        } else {
            EXPECT_EQ(frames, got);
        }
        // After the batch every frame is sent at once again.
        ASSERT_EQ(0, dtu_net_send(&l, frames[0].data(), 10));
        EXPECT_EQ(c.writes + 1, counted_writes);
        ::close(sv[0]);
        ::close(sv[1]);
    }
    l.fd = pair.sender;
    l.trans = &tcp_client_trans;
}

TEST_F(NetSend, BatchPastItsBoundSendsWhatItGatheredFirst)
{
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    l.fd = sv[0];
    l.trans = &counting_tcp;
    counted_writes = 0;
    auto data = random_bytes(3 * DTU_NET_BATCH_MAX, 20);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[65536];
        for (pollfd p{sv[1], POLLIN, 0}; got.size() < data.size() && poll(&p, 1, 5000) > 0;) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    struct joiner {
        std::thread& t;
        ~joiner()
        {
            if (t.joinable()) t.join();
        }
    } join_reader{reader};
    dtu_net_batch_begin(&l);
    for (size_t off = 0; off < data.size(); off += 2048)
        ASSERT_EQ(0, dtu_net_send(&l, data.data() + off, 2048));
    EXPECT_EQ(2, counted_writes) << "two full batches went out on the way";
    dtu_net_batch_end(&l);
    EXPECT_EQ(3, counted_writes);
    reader.join();
    EXPECT_EQ(data, got);
    ::close(sv[0]);
    ::close(sv[1]);
    l.fd = pair.sender;
    l.trans = &tcp_client_trans;
}

// A full socket under batches: frames refused while an earlier rest waits
// are offered again by the caller; nothing is lost or sent twice.
TEST_F(NetSend, BatchesOnAFullSocketLoseNothing)
{
    auto data = random_bytes(60 * 1024, 21);
    std::vector<uint8_t> got;
    int refusals = 0;
    for (size_t off = 0; off < data.size();) {
        dtu_net_batch_begin(&l);
        int taken = 0;
        for (int i = 0; i < 8 && off < data.size(); i++) {
            int len = static_cast<int>(std::min<size_t>(1000, data.size() - off));
            if (dtu_net_send(&l, data.data() + off, len) != 0) break;
            off += static_cast<size_t>(len);
            taken++;
        }
        dtu_net_batch_end(&l);
        ASSERT_GE(l.fd, 0) << "closed at " << off;
        if (taken == 0 && ++refusals >= 3) {
            auto part = resume_reading(off - got.size());
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_LT(refusals, 1000);
    }
    EXPECT_GE(refusals, 3) << "the socket buffers alone took everything";
    auto rest = resume_reading(data.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(data, got);
    EXPECT_EQ(data.size(), l.net_tx);
}

// A batch whose send was short leaves its rest waiting: the next batch's
// first frame is refused, as any frame behind a waiting rest is.
TEST_F(NetSend, BatchBehindTheRestOfAShortBatchSendIsRefused)
{
    auto a = random_bytes(20000, 23);
    dtu_net_batch_begin(&l);
    for (size_t off = 0; off < a.size(); off += 1000) ASSERT_EQ(0, dtu_net_send(&l, a.data() + off, 1000));
    dtu_net_batch_end(&l);
    ASSERT_TRUE(dtu_net_pending(&l)) << "the small socket took it all";
    const uint8_t b[] = {0xAA, 0xBB};
    dtu_net_batch_begin(&l);
    EXPECT_EQ(-1, dtu_net_send(&l, b, 2));
    dtu_net_batch_end(&l);
    EXPECT_GE(l.fd, 0);
    EXPECT_EQ(a, resume_reading(a.size()));
    dtu_net_batch_begin(&l);
    ASSERT_EQ(0, dtu_net_send(&l, b, 2));
    dtu_net_batch_end(&l);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 2), resume_reading(2));
}

TEST_F(NetSend, BatchEndingOnAGonePeerClosesTheLink)
{
    ::close(pair.receiver);
    pair.receiver = -1;
    const uint8_t b[100] = {};
    for (int i = 0; i < 50 && l.fd >= 0; i++) {
        dtu_net_batch_begin(&l);
        dtu_net_send(&l, b, sizeof b);
        dtu_net_send(&l, b, sizeof b);
        dtu_net_batch_end(&l);
        if (l.fd >= 0) usleep(10000);
    }
    EXPECT_EQ(-1, l.fd);
    EXPECT_FALSE(dtu_net_pending(&l));
    EXPECT_TRUE(root.wait_log("(1)write net error", 5000));
    pair.sender = -1;
}

TEST_F(NetSend, StallWatchdogLooksBeforeTheFirstFrameOfABatch)
{
    clock_manual(true);
    l.txq_timeout = 2;
    l.txq_last = 0;
    auto frame = random_bytes(1024, 22);
    int rc = 0;
    for (int i = 0; i < 80 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 1024);
    ASSERT_EQ(-1, rc);
    usleep(100000);
    rc = 0;
    for (int i = 0; i < 4000 && rc == 0; i++) rc = dtu_net_send(&l, frame.data(), 16);
    ASSERT_EQ(-1, rc);
    ASSERT_EQ(-1, dtu_net_send(&l, frame.data(), 16));  // stall clock starts here at the latest
    clock_advance_ms(2001);
    dtu_net_batch_begin(&l);
    EXPECT_EQ(-1, dtu_net_send(&l, frame.data(), 16));
    dtu_net_batch_end(&l);
    EXPECT_EQ(-1, l.fd);
    EXPECT_TRUE(root.wait_log("(1)txque write net error", 5000));
    pair.sender = -1;
}

}  // namespace
