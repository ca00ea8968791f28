// The gateway's forms of the configuration services, on a socket pair as
// the serial port: what they answer differently from the bridge's, and
// what they leave in the chunk.
#include "cryptgate/cfg_services.h"

#include "cryptgate/gateway.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "services/cfg_crc.h"
#include "services/gps101.h"
#include "tests/support/harness.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rtest::bytes;

std::string hex(const bytes& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

bytes cfg_request(uint8_t cmd, const bytes& data)
{
    bytes f = {0x55, 0xAA, 0x55, 0xAA, cmd, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t fcs = static_cast<uint16_t>(~cfg_crc16(0xFFFF, f.data(), static_cast<uint16_t>(f.size())));
    f.push_back(static_cast<uint8_t>(fcs));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    return f;
}

bytes tag_get(uint16_t tag) { return cfg_request(0x15, {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), 0, 0}); }

// A frame S L L S, user data, sum, 16.
bytes frame101(uint8_t start, const bytes& ud)
{
    bytes f = {start, static_cast<uint8_t>(ud.size()), static_cast<uint8_t>(ud.size()), start};
    f.insert(f.end(), ud.begin(), ud.end());
    f.push_back(gps_checksum(ud.data(), static_cast<int>(ud.size())));
    f.push_back(0x16);
    return f;
}

class GatewayServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        nvram_set("syslog_pri_ur", "7");
        log_open("test");
    }
    void TearDown() override
    {
        ::close(sv[0]);
        ::close(sv[1]);
    }
    // What the services wrote on the port.
    bytes written() { return rtest::drain(sv[1]); }
    bool logged(const std::string& text) { return root.messages().find(text) != std::string::npos; }

    rtest::ScopedRoot root;
    int sv[2] = {-1, -1};  // 0: the gateway's end
};

TEST_F(GatewayServices, TagRepliesOfTheGateway)
{
    const struct {
        const char* name;
        bytes req;
        const char* reply;
    } cases[] = {
        // The link state reads 3 whatever the WAN does.
        {"link state", tag_get(0x8183), "AA 55 AA 55 15 00 05 81 83 00 01 03 1F BF"},
        // Rows the bridge has and the gateway not: no item.
        {"bridge-only tag", tag_get(0x8503), nullptr},
        {"status listing", cfg_request(0x51, {}), nullptr},
        {"full listing", cfg_request(0x52, {}), nullptr},
        {"unknown command", cfg_request(0x07, {}), "AA 55 AA 55 07 00 00 B8 C9"},
    };
    for (const auto& c : cases) {
        bytes chunk = c.req;
        EXPECT_EQ(CustOnUartRx_velkan(sv[0], chunk.data(), static_cast<int>(chunk.size())), 1) << c.name;
        EXPECT_EQ(chunk, c.req) << c.name;
        const bytes r = written();
        if (c.reply) {
            EXPECT_EQ(hex(r), c.reply) << c.name;
            continue;
        }
        // The command echoed, no data, and a valid FCS (head and length).
        ASSERT_EQ(r.size(), 9u) << c.name;
        EXPECT_EQ(r[4], c.req[4]) << c.name;
        const uint8_t covered[6] = {r[0], r[1], r[2], r[3], r[5], r[6]};
        const uint16_t fcs = static_cast<uint16_t>(~cfg_crc16(0xFFFF, covered, 6));
        EXPECT_EQ(r[7] | r[8] << 8, fcs) << c.name;
    }
    EXPECT_TRUE(logged("TAG NONE"));
}

TEST_F(GatewayServices, SettingsListingHasTheGatewaysRows)
{
    bytes chunk = cfg_request(0x02, {});
    ASSERT_EQ(CustOnUartRx_velkan(sv[0], chunk.data(), static_cast<int>(chunk.size())), 1);
    const bytes r = written();
    ASSERT_GE(r.size(), 33u);
    EXPECT_EQ(r[4], 0x82);
    const size_t n = static_cast<size_t>(r[5] << 8 | r[6]);
    ASSERT_EQ(r.size(), n + 33);
    std::vector<int> tags;
    for (size_t i = 7; i + 4 <= 7 + n; i += 4 + static_cast<size_t>(r[i + 2] << 8 | r[i + 3])) tags.push_back(r[i] << 8 | r[i + 1]);
    ASSERT_EQ(tags.size(), 35u);  // the 39 rows less the 4 status rows
    EXPECT_EQ(tags.front(), 0x0011);
    EXPECT_EQ(tags.back(), 0x81E0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 7 + n)), "Quorvel_CFG_STD_16.10.3");
}

TEST_F(GatewayServices, ConfigurationFramesStayAndTheOthersAreCut)
{
    // Two configuration frames and data: both answered, nothing cut.
    bytes chunk = tag_get(0x8183);
    const bytes second = cfg_request(0x05, {});
    chunk.insert(chunk.end(), second.begin(), second.end());
    chunk.push_back('x');
    const bytes before = chunk;
    EXPECT_EQ(CustOnUartRx_velkan(sv[0], chunk.data(), static_cast<int>(chunk.size())), 1);
    EXPECT_EQ(chunk, before);
    EXPECT_EQ(hex(written()), "AA 55 AA 55 15 00 05 81 83 00 01 03 1F BF AA 55 AA 55 05 00 01 01 23 C1");
    bytes plain = {'a', 'b', 'c'};
    EXPECT_EQ(CustOnUartRx_velkan(sv[0], plain.data(), 3), 0);

    // GPS-101 without a GNSS service: TI 0x49 is answered with its own
    // user data only; a frame on the network start byte is not a request.
    const bytes ud = {'S', 0x01, 0x00, 0x49, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    bytes gps = frame101(0x68, ud);
    gps.push_back('y');
    EXPECT_EQ(GpsOnUartRx_velkan(sv[0], gps.data(), static_cast<int>(gps.size())), 1);
    EXPECT_EQ(gps[0], 'y');
    EXPECT_EQ(written(), frame101(0x68, ud));
    bytes net = frame101(0x88, ud);
    const bytes net_before = net;
    EXPECT_EQ(GpsOnUartRx_velkan(sv[0], net.data(), static_cast<int>(net.size())), static_cast<int>(net.size()));
    EXPECT_EQ(net, net_before);
    EXPECT_TRUE(written().empty());

    // IEC-101 parameter get of the link-state tag: 3, the frame cut out.
    const bytes get = {0x73, 0x01, 0x00, 202, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x83, 0x81};
    bytes p = frame101(0x88, get);
    p.push_back('z');
    EXPECT_EQ(CustOnUart101Rx_velkan(sv[0], p.data(), static_cast<int>(p.size())), 1);
    EXPECT_EQ(p[0], 'z');
    const bytes r = written();
    ASSERT_EQ(r.size(), 6u + 12 + 5);
    EXPECT_EQ(hex(bytes(r.begin() + 16, r.begin() + 21)), "83 81 20 01 03");
    EXPECT_EQ(r[r.size() - 2], gps_checksum(r.data() + 4, static_cast<int>(r.size()) - 6));
}

TEST_F(GatewayServices, ReplyWaitsBehindTheTerminalBytesQueuedOnThePort)
{
    // The downlink port still has the tail of a terminal frame to send.
    auto ring = std::make_unique<uint8_t[]>(ENC_SERIAL_RING_SIZE);
    enc_serial& port = enc_dw.serial;
    port.fd = sv[0];
    port.ring = ring.get();
    port.ring_size = ENC_SERIAL_RING_SIZE;
    const bytes tail = {0x68, 0x04, 0x04, 0x68};
    std::memcpy(port.ring, tail.data(), tail.size());
    port.ring_read = 0;
    port.ring_write = static_cast<int>(tail.size());

    bytes chunk = tag_get(0x8183);
    EXPECT_EQ(CustOnUartRx_velkan(sv[0], chunk.data(), static_cast<int>(chunk.size())), 1);
    EXPECT_TRUE(written().empty());
    ASSERT_EQ(port.ring_write, static_cast<int>(tail.size()) + 14);
    EXPECT_EQ(hex(bytes(port.ring + tail.size(), port.ring + port.ring_write)),
              "AA 55 AA 55 15 00 05 81 83 00 01 03 1F BF");
    port.ring = nullptr;
    port.fd = -1;
}

}  // namespace
