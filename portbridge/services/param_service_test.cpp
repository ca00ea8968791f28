// IEC-101 parameter service: the example frames byte for byte, the session's
// states, the lapse, continuation frames and the reboot after a confirm.
#include "services/param_service.h"

#include "common/platform/modem.h"
#include "services/param_table.h"
#include "services/svc_testkit.h"

#include <cstring>
#include <set>

namespace {

using namespace svctest;

// A request: control 0x53, link address 01 00, common address 01 00, two zero bytes.
bytes frame(uint8_t ti, uint8_t vsq, uint16_t cot, const bytes& tail = {})
{
    bytes body = {0x53, 0x01, 0x00, ti, vsq, static_cast<uint8_t>(cot), static_cast<uint8_t>(cot >> 8), 0x01, 0x00, 0x00, 0x00};
    body.insert(body.end(), tail.begin(), tail.end());
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    bytes f = {0x88, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size()), 0x88};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}
bytes get_all() { return frame(202, 0, 6); }
bytes get_single(const bytes& tags) { return frame(202, static_cast<uint8_t>(tags.size() / 2), 6, tags); }
bytes set_pre(const bytes& items, uint8_t count) { bytes t = {0x00}; t.insert(t.end(), items.begin(), items.end()); return frame(203, count, 6, t); }
bytes confirm() { return frame(203, 0, 6); }
bytes cancel() { return frame(203, 0, 8); }

class ParamService : public ServicesTest {
protected:
    param_session session;
    void SetUp() override
    {
        ServicesTest::SetUp();
        host.param_table = param_table;
        host.param_rows = PARAM_ROWS;
        host.session = &session;
    }
    // Runs one chunk (mode 1); the bytes left.
    bytes run(bytes chunk, int mode = 1, void* link = nullptr)
    {
        int n = CustOnUart101Rx_velkan(&host, mode == 1 ? 4 : -1, link, chunk.data(), static_cast<int>(chunk.size()), mode);
        chunk.resize(static_cast<size_t>(n));
        return chunk;
    }
    // Items of a reply frame (checked: heads, L, sum, end).
    std::vector<std::pair<uint16_t, bytes>> items(const bytes& r)
    {
        std::vector<std::pair<uint16_t, bytes>> out;
        EXPECT_GE(r.size(), 18u);
        EXPECT_EQ(r[0], 0x88);
        EXPECT_EQ(r[3], 0x88);
        EXPECT_EQ(r[1], r[2]);
        EXPECT_EQ(r.size(), r[1] + 6u);
        uint8_t sum = 0;
        for (size_t i = 4; i < 4u + r[1]; ++i) sum = static_cast<uint8_t>(sum + r[i]);
        EXPECT_EQ(r[4u + r[1]], sum);
        EXPECT_EQ(r.back(), 0x16);
        for (size_t i = 16; i + 4 <= 4u + r[1];) {
            uint16_t tag = static_cast<uint16_t>(r[i] | (r[i + 1] << 8));
            size_t n = r[i + 3];
            out.push_back({tag, bytes(r.begin() + static_cast<long>(i + 4), r.begin() + static_cast<long>(i + 4 + n))});
            i += 4 + n;
        }
        EXPECT_EQ(out.size(), r[8] & 0x7Fu);
        return out;
    }
};

TEST_F(ParamService, ExampleFramesByteForByte)
{
    rec.link_state = 4;
    set("dtu_baudrate", "6");
    bytes left = run(hex("88 0F 0F 88 53 01 00 CA 02 06 00 01 00 00 00 83 81 11 00 3C 16"));
    EXPECT_TRUE(left.empty());
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(tohex(rec.out[0].data), "88 17 17 88 D3 01 00 CA 02 07 00 01 00 00 00 00 83 81 20 01 04 11 00 2D 02 06 00 17 16");
    EXPECT_EQ(rec.sleeps, std::vector<int>{110});

    // Stage baud 19200 (wire 8), then the example confirm.
    run(set_pre(hex("11 00 2D 02 08 00"), 1));
    rec.out.clear();
    left = run(hex("88 0B 0B 88 53 01 00 CB 00 06 00 01 00 00 00 26 16"));
    EXPECT_TRUE(left.empty());
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(tohex(rec.out[0].data), "88 0C 0C 88 D3 01 00 CB 00 07 00 01 00 00 00 00 A7 16");
    EXPECT_EQ(get("dtu_baudrate"), "7");
    EXPECT_TRUE(logged("Reboot: Uart101 reboot"));
    EXPECT_EQ(root.commands().size(), 3u);

    // Sticky: every later answered frame asks again.
    run(get_single(hex("83 81")));
    EXPECT_EQ(root.commands().size(), 6u);
}

TEST_F(ParamService, StateMachine)
{
    struct {
        const char* name;
        bool staged;
        bytes req;
        bool answered;
        uint8_t mask_after;
        const char* log;
    } cases[] = {
        {"idle get all", false, get_all(), true, 14, nullptr},
        {"idle get single", false, get_single(hex("83 81")), true, 14, nullptr},
        {"idle set pre", false, set_pre(hex("12 00 20 01 08"), 1), true, 48, nullptr},
        {"idle cancel", false, cancel(), false, 14, "wait cmd 14, but 4"},
        {"idle confirm", false, confirm(), false, 14, "wait cmd 14, but 5"},
        {"staged get all", true, get_all(), false, 48, "wait cmd 48, but 1"},
        {"staged get single", true, get_single(hex("83 81")), false, 48, "wait cmd 48, but 2"},
        {"staged set pre", true, set_pre(hex("12 00 20 01 08"), 1), false, 48, "wait cmd 48, but 3"},
        {"staged cancel", true, cancel(), true, 14, nullptr},
        {"staged confirm", true, confirm(), true, 14, nullptr},
        {"wrong cot", false, frame(202, 0, 0x0106), false, 14, "asdu cot 6, but 106"},
        {"wrong ti", false, frame(100, 0, 6), false, 14, "asdu->ti ca|cb, but 64"},
    };
    root.set_rc_action(1);  // no reboot commands to count
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        param_session fresh;
        host.session = &fresh;
        if (c.staged) run(set_pre(hex("12 00 20 01 07"), 1));
        rec.out.clear();
        bytes left = run(c.req);
        EXPECT_EQ(left.empty(), c.answered);
        EXPECT_EQ(rec.out.empty(), !c.answered);
        EXPECT_EQ(fresh.mask, c.mask_after);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
    }
    // The cancel answer: COT 9, PI 0x40, and the staged write is dropped.
    param_session s;
    host.session = &s;
    nvram_set("dtu_databit", "1");
    run(set_pre(hex("12 00 20 01 07"), 1));
    rec.out.clear();
    run(cancel());
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].data[9], 9);
    EXPECT_EQ(rec.out[0].data[15], 0x40);
    run(confirm());
    EXPECT_EQ(get("dtu_databit"), "1");
    // Nor does a later set pre and confirm bring the cancelled write back.
    nvram_set("dtu_parity", "1");
    run(set_pre(hex("14 00 20 01 02"), 1));
    run(confirm());
    EXPECT_EQ(get("dtu_databit"), "1");
    EXPECT_EQ(get("dtu_parity"), "3");
}

TEST_F(ParamService, StagedItemsLapseAfterTenSeconds)
{
    for (uint32_t wait : {10000u, 10001u}) {
        SCOPED_TRACE(wait);
        param_session s;
        host.session = &s;
        set("dtu_databit", "1");
        run(set_pre(hex("12 00 20 01 07"), 1));
        clock_advance_ms(wait);
        bytes left = run(confirm());
        EXPECT_EQ(left.empty(), wait == 10000u);
        EXPECT_EQ(get("dtu_databit"), wait == 10000u ? "2" : "1");
    }
}

TEST_F(ParamService, GetAllContinuesInFramesAnsweringEachRowOnce)
{
    set("dtu_mode", "1");
    set("dtu_clientmode", "2,dev,60,10.0.0.1,9000,1,,,,0;2,dev,60,10.0.0.2,9001,1,,,,0;");
    bytes left = run(get_all());
    EXPECT_TRUE(left.empty());
    ASSERT_GE(rec.out.size(), 2u);
    std::set<uint16_t> seen;
    for (size_t k = 0; k < rec.out.size(); ++k) {
        const bytes& r = rec.out[k].data;
        EXPECT_LE(r[1], 250);
        EXPECT_EQ(r[15] & 1, k + 1 < rec.out.size() ? 1 : 0) << k;
        for (const auto& [tag, value] : items(r)) EXPECT_TRUE(seen.insert(tag).second) << std::hex << tag;
    }
    EXPECT_EQ(rec.sleeps.size(), rec.out.size());
    // Exactly the rows whose handler answers a get, each once.
    std::set<uint16_t> answering;
    for (const auto& row : param_table) {
        uint8_t out[256];
        uint16_t out_len = 234;
        if (row.handler(&host, 0, nullptr, &out_len, out, 0) >= 0) answering.insert(row.tag);
    }
    EXPECT_EQ(seen, answering);
    EXPECT_TRUE(seen.count(0x9002));  // the last row
}

TEST_F(ParamService, GetSingleAndSetPreContinueWithWhatDidNotFit)
{
    // Eight 32-byte text rows: 36 bytes each, six fit in 238.
    set(at_wmstring(0)[32], std::string(31, 'a'));
    bytes tags;
    for (int k = 0; k < 8; ++k) {
        tags.push_back(0x13);
        tags.push_back(0x80);
    }
    tags.push_back(0x99);  // an odd last byte is not a tag
    run(frame(202, 8, 6, tags));
    ASSERT_EQ(rec.out.size(), 2u);
    EXPECT_EQ(items(rec.out[0].data).size(), 6u);
    EXPECT_EQ(items(rec.out[1].data).size(), 2u);

    // A set pre holding an unknown tag and a known one stages and echoes only the second.
    rec.out.clear();
    run(set_pre(hex("77 77 20 01 01  12 00 20 01 08"), 2));
    ASSERT_EQ(rec.out.size(), 1u);
    auto it = items(rec.out[0].data);
    ASSERT_EQ(it.size(), 1u);
    EXPECT_EQ(it[0].first, 0x0012);
    EXPECT_EQ(rec.out[0].data[15], 0x80);
    EXPECT_EQ(session.staging.wr, 5);

    // An item whose value runs past the request ends the frame: it is
    // neither staged nor echoed, and the confirm applies only what was.
    rec.out.clear();
    run(cancel());
    set("dtu_databit", "1");
    set("dtu_parity", "1");
    run(set_pre(hex("12 00 20 01 07  14 00 20 05 02"), 2));
    ASSERT_EQ(rec.out.size(), 2u);
    EXPECT_EQ(items(rec.out[1].data).size(), 1u);
    EXPECT_EQ(session.staging.wr, 5);
    run(confirm());
    EXPECT_EQ(get("dtu_databit"), "2");
    EXPECT_EQ(get("dtu_parity"), "1");
}

// A row is listed when the room left is at least its nominal length plus its
// 4-byte head, and continues in the next frame when it is smaller.
TEST_F(ParamService, GetAllRoomBoundary)
{
    static const tag_entry rows[] = {
        {1, 0x20, 0x0A01, 0, fixed_value<226>},  // 230 of 238: 8 left
        {1, 0x20, 0x0A02, 4, fixed_value<0>},    // needs 8: fits, 4 left
        {1, 0x20, 0x0A03, 1, fixed_value<0>},    // needs 5: next frame
    };
    host.param_table = rows;
    host.param_rows = 3;
    run(get_all());
    ASSERT_EQ(rec.out.size(), 2u);
    auto first = items(rec.out[0].data), second = items(rec.out[1].data);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].first, 0x0A02);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first, 0x0A03);
    EXPECT_TRUE(logged("Tag[0A03] Continue"));
}

TEST_F(ParamService, FramesThatStayInTheData)
{
    bytes data = to_bytes("ab");
    bytes good = get_single(hex("83 81"));
    bytes joined = data;
    joined.insert(joined.end(), good.begin(), good.end());
    joined.insert(joined.end(), {'c', 0x88, 0x0F, 0x0F});
    EXPECT_EQ(tohex(run(joined)), tohex(bytes{'a', 'b', 'c', 0x88, 0x0F, 0x0F}));

    bytes bad_sum = get_all();
    bad_sum[bad_sum.size() - 2] ^= 1;
    bytes too_short = hex("88 05 05 88 53 01 00 CA 00 1E 16");  // L below 11
    bytes incomplete = get_all();
    incomplete.pop_back();
    for (const bytes& b : {bad_sum, too_short, incomplete}) {
        rec.out.clear();
        EXPECT_EQ(run(b), b);
        EXPECT_TRUE(rec.out.empty());
    }
    EXPECT_TRUE(logged("packet err"));
    EXPECT_TRUE(logged("end char 16, want"));
}

TEST_F(ParamService, SetPreOnSerialConfirmedFromTheNetwork)
{
    int link_marker = 0;
    set("dtu_parity", "1");
    run(set_pre(hex("14 00 20 01 02"), 1), 1);
    rec.out.clear();
    run(confirm(), 2, &link_marker);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].mode, 2);
    EXPECT_EQ(rec.out[0].link, &link_marker);
    EXPECT_EQ(get("dtu_parity"), "3");
}

}  // namespace
