// TAG configuration protocol: frames found in serial chunks, their replies,
// what is cut out and what stays, listings and the reboot command.
#include "services/cfg_protocol.h"

#include "services/cfg_crc.h"
#include "common/platform/modem.h"
#include "services/svc_testkit.h"

#include <cstring>
#include <vector>

namespace {

using namespace svctest;

// CRC-16/X-25 bit by bit, as the standard gives it (independent of the table).
uint16_t x25(const bytes& b)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t c : b) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

bytes request(uint8_t cmd, const bytes& data)
{
    bytes f = {0x55, 0xAA, 0x55, 0xAA, cmd, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    uint16_t fcs = x25(f);
    f.push_back(static_cast<uint8_t>(fcs));
    f.push_back(static_cast<uint8_t>(fcs >> 8));
    return f;
}

bytes item(uint16_t tag, const bytes& value)
{
    bytes b = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag), static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Reply data (items) of a reply frame, its FCS checked (head, N', data, version; no command byte).
bytes reply_data(const bytes& r, bool version = false)
{
    EXPECT_GE(r.size(), 9u);
    int n = (r[5] << 8) | r[6];
    size_t end = 7 + static_cast<size_t>(n) + (version ? CFG_VERSION_LEN : 0);
    EXPECT_EQ(r.size(), end + 2);
    bytes covered(r.begin(), r.begin() + 4);
    covered.insert(covered.end(), r.begin() + 5, r.begin() + static_cast<long>(end));
    uint16_t fcs = x25(covered);
    EXPECT_EQ(r[end], fcs & 0xFF);
    EXPECT_EQ(r[end + 1], fcs >> 8);
    return bytes(r.begin() + 7, r.begin() + 7 + n);
}

class CfgProtocol : public ServicesTest {
protected:
    int scan(bytes& chunk)
    {
        int n = CustOnUartRx(&host, 5, nullptr, chunk.data(), static_cast<int>(chunk.size()));
        chunk.resize(static_cast<size_t>(n));
        return n;
    }
};

TEST(CfgCrc, CheckValueAndChainedRuns)
{
    const bytes digits = to_bytes("123456789");
    EXPECT_EQ(static_cast<uint16_t>(~cfg_crc16(0xFFFF, digits.data(), 9)), 0x906E);
    uint16_t a = cfg_crc16(0xFFFF, digits.data(), 4);
    EXPECT_EQ(static_cast<uint16_t>(~cfg_crc16(a, digits.data() + 4, 5)), 0x906E);
}

TEST_F(CfgProtocol, ExampleFramesAreAnsweredByteForByte)
{
    struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"55 AA 55 AA 03 00 00 11 65", "AA 55 AA 55 03 00 09 81 2A 00 05 31 00 00 00 00 52 97"},
        {"55 AA 55 AA 15 00 04 81 83 00 00 7D 0D", "AA 55 AA 55 15 00 05 81 83 00 01 03 1F BF"},
        {nullptr, "AA 55 AA 55 07 00 00 B8 C9"},
        {nullptr, "AA 55 AA 55 05 00 01 01 23 C1"},
    };
    rec.link_state = 3;  // WAN up, no link connected
    const uint8_t cmds[] = {0, 0, 0x07, 0x05};
    for (int i = 0; i < 4; ++i) {
        bytes chunk = cases[i].request ? hex(cases[i].request) : request(cmds[i], {});
        rec.out.clear();
        EXPECT_EQ(scan(chunk), 0) << i;
        ASSERT_EQ(rec.out.size(), 1u) << i;
        EXPECT_EQ(tohex(rec.out[0].data), tohex(hex(cases[i].reply))) << i;
        EXPECT_EQ(rec.out[0].mode, 1);
    }
}

TEST_F(CfgProtocol, VersionReplyCarriesTheTextOutsideItsLength)
{
    bytes chunk = request(0x02, {});
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    const bytes& r = rec.out[0].data;
    EXPECT_EQ(r[4], 0x82);
    int n = (r[5] << 8) | r[6];
    EXPECT_EQ(r.size(), static_cast<size_t>(n) + 33);
    bytes ver(r.end() - 26, r.end() - 2);
    EXPECT_EQ(std::string(ver.begin(), ver.end()), std::string("Quorvel_CFG_STD_16.10.3", 24));
    reply_data(r, true);
    EXPECT_TRUE(logged("ver_info len = 24"));
    // Every setting row listed once, in table order, no status row.
    bytes items = reply_data(r, true);
    std::vector<uint16_t> tags;
    for (size_t i = 0; i + 4 <= items.size(); i += 4 + ((items[i + 2] << 8) | items[i + 3]))
        tags.push_back(static_cast<uint16_t>((items[i] << 8) | items[i + 1]));
    ASSERT_EQ(tags.size(), 39u);
    EXPECT_EQ(tags.front(), 0x0011);
    EXPECT_EQ(tags.back(), 0x0101);
}

TEST_F(CfgProtocol, ChunkSurgery)
{
    const bytes good = request(0x05, {});
    bytes bad = request(0x05, {});
    bad[bad.size() - 1] ^= 0xFF;
    const bytes data1 = to_bytes("AB");
    const bytes data2 = to_bytes("xyz");
    auto join = [](std::initializer_list<bytes> parts) {
        bytes b;
        for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // A head near the end whose length runs past the chunk stops the scan there.
    bytes truncated_head = {0x55, 0xAA, 0x55, 0xAA, 0x05, 0x00, 0x20, 0x00, 0x00};
    struct {
        const char* name;
        bytes chunk;
        bytes left;
        size_t replies;
    } cases[] = {
        {"data frame data", join({data1, good, data2}), join({data1, data2}), 1},
        {"two frames", join({good, good}), {}, 2},
        {"bad fcs then good", join({bad, good}), bad, 1},
        {"truncated head", join({data1, truncated_head, good}), join({data1, truncated_head, good}), 0},
        {"short chunk", to_bytes("55AA5"), to_bytes("55AA5"), 0},
    };
    for (auto& c : cases) {
        rec.out.clear();
        bytes chunk = c.chunk;
        scan(chunk);
        EXPECT_EQ(tohex(chunk), tohex(c.left)) << c.name;
        EXPECT_EQ(rec.out.size(), c.replies) << c.name;
    }
    EXPECT_TRUE(logged("CRC Error, pkt"));
    EXPECT_TRUE(logged("CustOnUartRx, "));
    EXPECT_TRUE(logged(" len err\r\n"));

    // Without debug lines the scan jumps from head byte to head byte: the
    // same frames are found and the same bytes are left.
    set("syslog_pri_ur", "6");
    for (auto& c : cases) {
        rec.out.clear();
        bytes chunk = c.chunk;
        scan(chunk);
        EXPECT_EQ(tohex(chunk), tohex(c.left)) << c.name << " (no debug)";
        EXPECT_EQ(rec.out.size(), c.replies) << c.name << " (no debug)";
    }
}

TEST_F(CfgProtocol, GatewayLeavesAnsweredFramesInTheData)
{
    host.keep_cfg_frames = true;
    bytes chunk = request(0x05, {});
    chunk.insert(chunk.end(), chunk.begin(), chunk.end());
    const bytes before = chunk;
    int answered = 0;
    EXPECT_EQ(cfg_rx_scan(&host, 3, nullptr, chunk.data(), static_cast<int>(chunk.size()), &answered),
              static_cast<int>(before.size()));
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(chunk, before);
}

TEST_F(CfgProtocol, ItemWalkAnswersWhatItCanAndStopsAtARunawayItem)
{
    set("dtu_baudrate", "6");
    // A refused write: baud code 7 is not a wire code.
    bytes chunk = request(0x01, item(0x0011, {0x00, 0x07}));
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].data[4], 0x81);
    EXPECT_TRUE(reply_data(rec.out[0].data).empty());
    EXPECT_EQ(get("dtu_baudrate"), "6");
    EXPECT_TRUE(logged("Set dtu_baudrate 7"));
    EXPECT_TRUE(logged("TAG ERR"));

    // Unknown tag between two known ones; then an item running past the data.
    bytes req = item(0x0011, {});
    bytes unknown = item(0x7777, {0x01});
    req.insert(req.end(), unknown.begin(), unknown.end());
    bytes parity = item(0x0014, {});
    req.insert(req.end(), parity.begin(), parity.end());
    bytes runaway = {0x00, 0x12, 0x00, 0x09, 0x01};
    req.insert(req.end(), runaway.begin(), runaway.end());
    set("dtu_parity", "3");
    rec.out.clear();
    chunk = request(0x15, req);
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(tohex(reply_data(rec.out[0].data)), "00 11 00 02 00 06 00 14 00 01 02");
    EXPECT_TRUE(logged("TAG NONE"));
    EXPECT_TRUE(logged("TAG LENERR 26,18"));
}

TEST_F(CfgProtocol, RepliesNeverOutgrowTheirBuffer)
{
    // A stored text that alone would fill the reply.
    set(at_wmstring(0)[32], std::string(3000, 'a'));
    for (uint8_t cmd : {0x02, 0x52}) {
        rec.out.clear();
        bytes chunk = request(cmd, {});
        scan(chunk);
        ASSERT_EQ(rec.out.size(), 1u);
        const bytes& r = rec.out[0].data;
        EXPECT_LE(r.size(), 1024u) << int(cmd);
        bytes items = reply_data(r, cmd == 0x02);
        // The listing ends with the row that filled it.
        size_t i = 0, last = 0;
        while (i + 4 <= items.size()) {
            last = i;
            i += 4 + ((items[i + 2] << 8) | items[i + 3]);
        }
        EXPECT_EQ(i, items.size());
        EXPECT_EQ((items[last] << 8) | items[last + 1], 0x0002) << int(cmd);
    }
    // Items read one by one stop being answered once the reply is full.
    bytes req;
    for (int k = 0; k < 3; ++k) {
        bytes it = item(0x0002, {});
        req.insert(req.end(), it.begin(), it.end());
    }
    rec.out.clear();
    bytes chunk = request(0x15, req);
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].data.size(), 1024u);
    // A host that allows less data stops earlier.
    host.cfg_data_max = 1011;
    rec.out.clear();
    chunk = request(0x15, req);
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(reply_data(rec.out[0].data).size(), 1011u);
}

// The item commands without a test of their own (0x16 reads, 0x18 writes,
// each echoing its command) and the status listing 0x51.
TEST_F(CfgProtocol, OtherItemCommandsAndTheStatusListing)
{
    struct {
        uint8_t cmd;
        bytes data;
        const char* items;  // hex of the reply data
        const char* baud;   // dtu_baudrate afterwards
    } cases[] = {
        {0x16, item(0x0011, {}), "00 11 00 02 00 06", "6"},
        {0x18, item(0x0011, {0x00, 0x08}), "00 11 00 02 00 08", "7"},
        {0x15, item(0x0011, {0x00, 0x08}), "00 11 00 02 00 06", "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.cmd));
        set("dtu_baudrate", "6");
        rec.out.clear();
        bytes chunk = request(c.cmd, c.data);
        EXPECT_EQ(scan(chunk), 0);
        ASSERT_EQ(rec.out.size(), 1u);
        EXPECT_EQ(rec.out[0].data[4], c.cmd);
        EXPECT_EQ(tohex(reply_data(rec.out[0].data)), c.items);
        EXPECT_EQ(get("dtu_baudrate"), c.baud);
    }
    rec.out.clear();
    bytes chunk = request(0x51, {});
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].data[4], 0x51);
    const bytes d = reply_data(rec.out[0].data);
    std::vector<uint16_t> tags;
    for (size_t i = 0; i + 4 <= d.size(); i += 4 + ((d[i + 2] << 8) | d[i + 3])) tags.push_back(static_cast<uint16_t>(d[i] << 8 | d[i + 1]));
    EXPECT_EQ(tags, (std::vector<uint16_t>{0x8183, 0x8184, 0x81CA, 0x81A8}));
}

// A listing takes a row while its nominal length is below the room left for
// a value, and ends at the first row for which it is not.
TEST_F(CfgProtocol, ListingRoomBoundary)
{
    static const tag_entry rows[] = {
        {1, 0, 0x0A01, 0, fixed_value<900>},  // 1015 - 904 - 4: 107 left for a value
        {1, 0, 0x0A02, 106, fixed_value<0>},  // below 107: listed, 103 left
        {1, 0, 0x0A03, 103, fixed_value<0>},  // not below: the listing ends
        {1, 0, 0x0A04, 0, fixed_value<0>},
    };
    host.cfg_table = rows;
    host.cfg_rows = 4;
    bytes chunk = request(0x52, {});
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    const bytes d = reply_data(rec.out[0].data);
    ASSERT_EQ(d.size(), 904u + 4u);
    EXPECT_EQ(tohex(bytes(d.begin() + 904, d.end())), "0A 02 00 00");
}

TEST_F(CfgProtocol, RebootFollowsTheReplyUnlessAnActionRuns)
{
    bytes chunk = request(0x12, {});
    scan(chunk);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(tohex(reply_data(rec.out[0].data)), "01");
    EXPECT_EQ(rec.out[0].commands_before, 0u);
    auto cmds = root.commands();
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "sh -c startservice run_rc_shutdown");
    EXPECT_EQ(cmds[2], "event 1 1 15");
    EXPECT_TRUE(logged("Reboot: Serial Pro boot"));

    root.set_rc_action(1);
    chunk = request(0x12, {});
    scan(chunk);
    EXPECT_EQ(rec.out.size(), 2u);
    EXPECT_EQ(root.commands().size(), 3u);
    EXPECT_TRUE(logged("Action nothing to do..."));
}

}  // namespace
