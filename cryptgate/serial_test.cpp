// The uplink serial bridge thread against a loopback server and a
// pseudo-terminal: what the server sends while the serial side does not
// drain is held back on the socket, not lost.
#include "cryptgate/serial.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <atomic>
#include <cstring>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using rtest::bytes;

TEST(BridgeThread, ServerBytesWaitForASlowSerialSide)
{
    rtest::ScopedRoot root;
    nvram_set("syslog_pri_ur", "7");
    log_open("test");
    rtest::Pty station;
    rtest::TcpListener server;
    nvram_set("encup_listen", std::to_string(server.port()).c_str());
    nvram_set("enc_sertm1", "5");
    nvtmp_set("serial_data", ("/dev/null," + station.slave_path()).c_str());
    enc_up_serial_start();
    rtest::Conn c = server.accept(5000);
    ASSERT_TRUE(c.valid()) << root.messages();

    // Far more than the pty, the thread's 2 KiB buffer and a few socket
    // buffers hold; nobody reads the pty until the sender is done or stuck.
    bytes data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        c.send(data);
        sent = true;
    });
    rtest::poll_until(1000, [&] { return sent.load(); });
    bytes got;
    EXPECT_TRUE(station.read_exact(got, data.size(), 30000)) << got.size();
    sender.join();
    EXPECT_TRUE(got == data);
    enc_up_serial_stop();
    EXPECT_EQ(root.messages().find("net read error"), std::string::npos) << root.messages();
    EXPECT_FALSE(server.accept(0).valid());  // one connection throughout
}

// Queuing into the 1 MiB ring: one byte always stays free, so a write that
// would take the last free byte drops the oldest 4096 queued bytes first.
TEST(SerialRing, OverflowStartsWhereTheLastFreeByteWouldGo)
{
    rtest::ScopedRoot root;
    nvram_set("syslog_pri_ur", "7");
    log_open("ENC");
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const struct {
        int queued;  // bytes already in the ring
        int count;   // bytes to queue
        bool drops;
    } cases[] = {
        {ENC_SERIAL_RING_SIZE - 101, 100, false},  // leaves the one free byte
        {ENC_SERIAL_RING_SIZE - 101, 101, true},
        {ENC_SERIAL_RING_SIZE - 2048, 2047, false},
        {ENC_SERIAL_RING_SIZE - 2048, 2048, true},
    };
    static uint8_t ring[ENC_SERIAL_RING_SIZE];
    for (const auto& c : cases) {
        enc_serial s{};
        s.fd = pipefd[1];  // never written: the ring holds bytes already
        s.ring = ring;
        s.ring_size = ENC_SERIAL_RING_SIZE;
        s.ring_read = 1000;
        s.ring_write = (1000 + c.queued) % ENC_SERIAL_RING_SIZE;
        static enc_buf b;
        enc_buf_reset(&b);
        b.write = c.count;
        const size_t before = root.messages().size();
        EXPECT_EQ(enc_serial_write(&s, &b), 0);
        const int held = (s.ring_write - s.ring_read + ENC_SERIAL_RING_SIZE) % ENC_SERIAL_RING_SIZE;
        EXPECT_EQ(held, c.drops ? c.queued + c.count - 4096 : c.queued + c.count) << c.count;
        EXPECT_EQ(root.messages().find("serial sndbuf overflow " + std::to_string(c.count), before) != std::string::npos,
                  c.drops)
            << c.count;
    }
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

}  // namespace
