// The serial loop and the UART101NET thread of one portbridge process
// using the parameter session and the GPS-101 service at the same time:
// every request is answered whole on its own channel.  In the
// thread-sanitizer build the program is built with it, and any report it
// writes fails the test.
#include "core/uart101net_testkit.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace u101;
using rtest::bytes;

// Link state, device id and baud rate: the loop's published link count,
// the client list and a plain setting.
bytes serial_param() { return param_get({0x8183, 0x0023, 0x0011}); }

TEST_F(Uart101Net, SerialAndNetworkClientsAtOnce)
{
    GnssStandIn gnss(root.path("/tmp/dodtu"), "160523 083015.000 3112.3456 12130.1234 7 9");
    root.nvram_set("dtu_clientmode", "4,dev1,0,127.0.0.1,1,1,,,1,0,1;");
    root.nvram_set("gps_dtu_101", "1");
    root.nvram_set("dtu_showpkt", "1");  // both threads dump what they read
    // A thread-sanitizer build of the program writes its reports here (the
    // daemon's standard error is not kept).
    prog.env("TSAN_OPTIONS", "halt_on_error=0 log_path=" + root.path("/var/log/tsan"));
    start_server();
    rtest::Conn c = client(0);

    constexpr int kRounds = 12;
    const bytes param = serial_param();
    // The parameter reply: L = 12 + (4 + 1) + (4 + 5) + (4 + 2).
    constexpr size_t kParamReply = 6 + 12 + 5 + 9 + 6;
    // The time reply: 12 bytes of user data and 7 of time.
    constexpr size_t G = 6 + 12 + 7;
    // On the serial line the parameter service comes first in the filter
    // chain; on the network the GPS-101 service does.
    auto round_trip = [&](auto send, auto read, uint8_t start, std::string* fault) {
        bytes gps = frame(start, {'t', 0x01, 0x00, 0x48, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
        if (!send(rtest::cat(gps, param))) return *fault = "send failed", void();
        bytes r;
        if (!read(r, G + kParamReply)) return *fault = "no reply", void();
        const size_t g = start == 0x88 ? 0 : kParamReply;
        const size_t p = start == 0x88 ? G : 0;
        if (r[g] != start || r[g + 1] != G - 6 || r[g + G - 1] != 0x16) *fault = "GPS reply " + hex(r);
        if (r[p] != 0x88 || r[p + 1] != kParamReply - 6 || r[p + kParamReply - 1] != 0x16)
            *fault = "parameter reply " + hex(r);
        const bytes dev(r.begin() + p + 25, r.begin() + p + 30);
        if (dev != rtest::to_bytes(std::string("dev1", 5))) *fault = "device id " + hex(r);
    };

    std::string net_fault, serial_fault;
    std::thread net([&] {
        for (int i = 0; i < kRounds && net_fault.empty(); ++i)
            round_trip([&](const bytes& b) { return c.send(b); },
                       [&](bytes& r, size_t n) { return c.read_exact(r, n, 10000); }, 0x88, &net_fault);
    });
    for (int i = 0; i < kRounds && serial_fault.empty(); ++i)
        round_trip([&](const bytes& b) { return pty.write(b); },
                   [&](bytes& r, size_t n) { return pty.read_exact(r, n, 10000); }, 0x68, &serial_fault);
    net.join();
    EXPECT_EQ(net_fault, "");
    EXPECT_EQ(serial_fault, "");
    EXPECT_EQ(gnss.queries.load(), 2 * kRounds);
    prog.stop();
    for (const auto& e : std::filesystem::directory_iterator(root.path("/var/log")))
        EXPECT_NE(e.path().filename().string().rfind("tsan", 0), 0u)
            << (std::stringstream() << std::ifstream(e.path()).rdbuf()).str();
}

}  // namespace
