// The uplink serial bridge thread against a loopback server and a
// pseudo-terminal: what the server sends while the serial side does not
// drain is held back on the socket, not lost.
#include "cryptgate/serial.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <atomic>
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

}  // namespace
