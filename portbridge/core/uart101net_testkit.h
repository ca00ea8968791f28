// The UART101NET server in the real portbridge binary: a private root whose
// settings turn the server on at a free port, TCP clients of it, the frames
// of its two services and a GNSS service stand-in on /tmp/dodtu that
// answers every position query with one text.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/bridge_testkit.h"
#include "tests/support/gnss_standin.h"
#include "tests/support/harness.h"

namespace u101 {

using rtest::GnssStandIn;

using rtest::bytes;

inline std::string hex(const bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

inline uint8_t sum8(const bytes& b, size_t from, size_t n)
{
    uint8_t s = 0;
    for (size_t i = from; i < from + n; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

// S L L S <user data> sum 16 around the given user data.
inline bytes frame(uint8_t start, const bytes& ud)
{
    bytes f = {start, static_cast<uint8_t>(ud.size()), static_cast<uint8_t>(ud.size()), start};
    f.insert(f.end(), ud.begin(), ud.end());
    f.push_back(sum8(ud, 0, ud.size()));
    f.push_back(0x16);
    return f;
}

// A GPS-101 request: control, link address 01 00, TI, VSQ 1, COT 6, common address 1, two zero bytes.
inline bytes gps_request(uint8_t ctrl, uint8_t ti)
{
    return frame(0x88, {ctrl, 0x01, 0x00, ti, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
}

// An IEC-101 parameter get single of the given tags (control 0x43: a
// control that the GPS-101 service does not answer).
inline bytes param_get(std::initializer_list<uint16_t> tags)
{
    bytes ud = {0x43, 0x01, 0x00, 0xCA, static_cast<uint8_t>(tags.size()), 0x06, 0x00, 0x01, 0x00, 0x00, 0x00};
    for (uint16_t t : tags) {
        ud.push_back(static_cast<uint8_t>(t));
        ud.push_back(static_cast<uint8_t>(t >> 8));
    }
    return frame(0x88, ud);
}

inline float f32(const bytes& b, size_t at)
{
    uint32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The local port of a connected client (what the server logs and lists).
inline int local_port(const rtest::Conn& c)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

inline std::string status_line(const rtest::Conn& c)
{
    return "TCP peer>127.0.0.1:" + std::to_string(local_port(c)) + " NA\n";
}

class Uart101Net : public bridgetest::BridgeProcess {
protected:
    int port = rtest::free_tcp_port();

    void SetUp() override
    {
        seed();
        root.nvram_set("dtu_mode", "1");
        root.nvram_set("dtu_baudrate", "6");
        root.nvram_set("config_velkangps", "1");
        root.nvram_set("uart101net_port", std::to_string(port));
        root.nvram_set("uart101net_tmot", "10");
    }
    // Client mode toward a plain TCP centre (link 1).
    void centre_row(const rtest::TcpListener& centre)
    {
        root.nvram_set("dtu_clientmode", "4,dev1,0,127.0.0.1," + std::to_string(centre.port()) + ",1,,,1,0,1;");
    }
    // The centre's end of link 1, once the bridge has connected it.
    rtest::Conn centre_link(rtest::TcpListener& centre)
    {
        rtest::Conn link = centre.accept(10000);
        EXPECT_TRUE(link.valid());
        EXPECT_TRUE(root.wait_log("(1)TCP Connected", 5000)) << root.messages();
        return link;
    }
    // Starts portbridge and waits for the server to listen.
    void start_server()
    {
        ASSERT_TRUE(prog.start());
        ASSERT_TRUE(root.wait_log("UART101NET:Uart101 TCP Server Listen ANY:" + std::to_string(port), 10000))
            << root.messages();
    }
    // The status file once it holds `want` (it is rewritten just after the
    // log line of a connect or disconnect); what it held last otherwise.
    std::string status(const std::string& want)
    {
        std::string got;
        rtest::poll_until(5000, [&] { return (got = root.read_file("/tmp/.uart101_st")) == want; });
        return got;
    }
    // A client that the server has taken into slot `slot`.
    rtest::Conn client(int slot)
    {
        rtest::Conn c = rtest::tcp_connect(port, 5000);
        EXPECT_TRUE(c.valid());
        if (!c.valid()) return c;
        EXPECT_TRUE(root.wait_log(
            "UART101NET:(" + std::to_string(slot) + ")Connect 127.0.0.1:" + std::to_string(local_port(c)), 5000))
            << root.messages();
        return c;
    }
};

}  // namespace u101
