// The secure frame codec without a chip: framing, plain frames, status
// answers, reassembly and the clear wrapping of link frames.
#include "cryptgate/pkt.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "tests/support/harness.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include "cryptgate/tests/port_taps.h"
#include <memory>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes frame(uint8_t flags, const bytes& payload)
{
    const size_t l = payload.size() + 2;
    bytes f = {0xEB, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), 0xEB, 0x00, flags};
    for (uint8_t b : payload) f.push_back(b);
    uint8_t sum = 0;
    for (size_t i = 4; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f.push_back(sum);
    f.push_back(0xD7);
    return f;
}

bytes type0(const bytes& iec, const bytes& items = {})
{
    bytes p = {0x00, static_cast<uint8_t>(iec.size())};
    for (uint8_t b : iec) p.push_back(b);
    p.push_back(static_cast<uint8_t>(items.size() >> 8));
    p.push_back(static_cast<uint8_t>(items.size()));
    for (uint8_t b : items) p.push_back(b);
    return p;
}

class Codec : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        nvram_set("syslog_pri_ur", "7");
        enc_iec_cfg();
        session = std::make_unique<enc_session>();
        std::memset(static_cast<void*>(session.get()), 0, sizeof *session);
        enc_buf_reset(&session->frame);
        port.session = session.get();
        port.tx_hook = capture;
        port.close_hook = nullptr;
        enc_buf_reset(&rx);
    }
    int parse(const bytes& in, int* type, bytes* iec_out = nullptr, bytes* item = nullptr)
    {
        enc_buf_reset(&rx);
        std::memcpy(rx.data.data(), in.data(), in.size());
        rx.write = static_cast<int>(in.size());
        uint8_t iecbuf[255], itembuf[512];
        enc_iec_ref ref = {iecbuf, 0};
        enc_item it = {itembuf, 0, 512};
        int count = 1;
        *type = -1;
        int r = enc_pkt_parse(&port, session.get(), type, &rx, &ref, &it, &count);
        if (r == 0 && iec_out) iec_out->assign(iecbuf, iecbuf + ref.len);
        if (r == 0 && item) item->assign(itembuf, itembuf + it.len);
        return r;
    }
    rtest::PrivateRoot root;
    std::unique_ptr<enc_session> session;
    TestPort port;
    enc_buf rx;
};

TEST_F(Codec, FramingDecidesBetweenWaitSkipAndParse)
{
    const bytes good = frame(0x40, type0({0xE5}));
    bytes big = {0xEB, 0x08, 0x00, 0xEB, 0, 0, 0, 0};  // 2054 bytes: never fits a receive buffer
    bytes no_end = good;
    no_end.back() = 0x00;
    const struct {
        bytes in;
        int result;
    } cases[] = {
        {bytes(good.begin(), good.begin() + 7), -2},
        {{0xEA, 0, 5, 0xEB, 0, 0, 0, 0}, -1},
        {{0xEB, 0, 5, 0xEA, 0, 0, 0, 0}, -1},
        {bytes(good.begin(), good.end() - 1), -2},
        {no_end, -1},
        {big, -1},
        {good, 0},
    };
    int type;
    for (const auto& c : cases) EXPECT_EQ(parse(c.in, &type), c.result) << c.in.size();
    EXPECT_TRUE(port.sent.empty());
}

TEST_F(Codec, WrongChecksumIsAnsweredWithTheStatusFrame)
{
    bytes f = frame(0x00, type0({0xE5}));
    f[f.size() - 2] ^= 1;
    int type;
    EXPECT_EQ(parse(f, &type), 1);
    ASSERT_EQ(port.sent.size(), 1u);
    EXPECT_EQ(port.sent[0], (bytes{0xEB, 0x00, 0x07, 0xEB, 0x00, 0x00, 0x1F, 0x00, 0x02, 0x91, 0x10, 0xC2, 0xD7}));
}

TEST_F(Codec, PlainIecDataOnlyForLinkFrames)
{
    const struct {
        bytes iec;
        int result;
        int status;  // -1: no answer
    } cases[] = {
        {{0x68, 0x04, 0x01, 0x00, 0x02, 0x00}, 0, -1},  // S
        {{0x68, 0x04, 0x43, 0x00, 0x00, 0x00}, 0, -1},  // U
        {{0xE5}, 0, -1},
        {{0x10, 0x49, 0x01, 0x00, 0x4A, 0x16}, 0, -1},  // FT1.2 fixed
        {{0x68, 0x0D, 0x00, 0x00, 0x00, 0x00, 1, 1, 3, 0, 1, 0, 1, 0, 0}, 1, 0x9106},  // I frame in clear
        {{0x68, 0x0D, 0x00, 0x00, 0x00, 0x00, 1, 1, 3, 0, 1, 0, 1, 0, 0, 0x99}, 1, 0x9101},  // not one frame
        {{0x68, 0x0E, 0x00, 0x00, 0x00, 0x00, 45, 1, 6, 0, 1, 0, 1, 0, 0, 0}, 1, 0x9101},   // class 11 is type 7
    };
    for (const auto& c : cases) {
        port.sent.clear();
        int type;
        bytes iec;
        EXPECT_EQ(parse(frame(0x00, type0(c.iec)), &type, &iec), c.result) << c.iec.size();
        if (c.result == 0) {
            EXPECT_EQ(iec, c.iec);
        }
        if (c.status < 0) {
            EXPECT_TRUE(port.sent.empty());
        } else {
            ASSERT_EQ(port.sent.size(), 1u);
            const bytes& s = port.sent[0];
            EXPECT_EQ(s[6], 0x1F);
            EXPECT_EQ(s[9] << 8 | s[10], c.status);
        }
    }
}

TEST_F(Codec, ItemBlockMustBeTakenExactly)
{
    int type;
    bytes item;
    EXPECT_EQ(parse(frame(0x00, {0x60, 0x00, 0x03, 1, 2, 3}), &type, nullptr, &item), 0);
    EXPECT_EQ(type, 0x60);
    EXPECT_EQ(item, (bytes{1, 2, 3}));
    // A block longer than the payload, and an open item above its maximum.
    EXPECT_EQ(parse(frame(0x00, {0x60, 0x00, 0x09, 1, 2, 3}), &type), 1);
    bytes big = {0x60, 0x02, 0x01};
    big.resize(3 + 513, 0xAA);
    EXPECT_EQ(parse(frame(0x00, big), &type), 1);
    EXPECT_TRUE(port.sent.empty());
    EXPECT_NE(root.messages().find(": iseafield wrong 60 idx 0/1 512 left 513"), std::string::npos);

    // Expected type other than the frame's: refused without an answer.
    enc_buf_reset(&rx);
    const bytes f = frame(0x00, {0x60, 0x00, 0x00});
    std::memcpy(rx.data.data(), f.data(), f.size());
    rx.write = static_cast<int>(f.size());
    type = 0x62;
    int count = 0;
    EXPECT_EQ(enc_pkt_parse(&port, session.get(), &type, &rx, nullptr, nullptr, &count), 1);
    EXPECT_NE(root.messages().find(": type wrong 60, want 62"), std::string::npos);
}

TEST_F(Codec, ObjectOfTheFrameIsWrittenIntoEveryReply)
{
    int type;
    EXPECT_EQ(parse(frame(0x81, {0x36, 0x00, 0x00}), &type), 0);  // from the tool
    EXPECT_EQ(session->peer_obj, 2);
    EXPECT_EQ(enc_send_status(&port, 0x37, 0x9000), 1);
    EXPECT_EQ(port.sent.back()[5], 0x80);
    EXPECT_NE(root.messages().find("R IDE:Mst, ENC:0, OBJ:Gw"), std::string::npos);
}

TEST_F(Codec, ReassemblyOfChunks)
{
    enc_multipkt rec{};
    const uint8_t chunk[4] = {1, 2, 3, 4};
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 1, 3, chunk, 4, true), 1);
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 2, 3, chunk, 4, true), 1);
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 3, 3, chunk, 4, true), 0);
    EXPECT_EQ(rec.length, 12);
    ASSERT_EQ(port.sent.size(), 2u);  // chunks 1 and 2 acknowledged 0x9000 under 0x45
    EXPECT_EQ(port.sent[0], (bytes{0xEB, 0x00, 0x07, 0xEB, 0x00, 0x00, 0x45, 0x00, 0x02, 0x90, 0x00, 0xD7, 0xD7}));

    const struct {
        int index, total;
        int n;
        int result;
    } refused[] = {
        {0, 3, 4, -1},
        {4, 3, 4, -1},
    };
    for (const auto& c : refused) {
        port.sent.clear();
        EXPECT_EQ(enc_pkt_mul(&port, &rec, c.index, c.total, chunk, c.n, true), c.result);
        ASSERT_EQ(port.sent.size(), 1u);
        EXPECT_EQ(port.sent[0][9] << 8 | port.sent[0][10], 0x9096);
    }
    // Chunk 3 after chunk 1 resets the record.
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 1, 3, chunk, 4, false), 1);
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 3, 3, chunk, 4, false), -1);
    EXPECT_EQ(rec.last, 0);
    // A chunk that brings the object to 2048 bytes is refused.
    static uint8_t big[2048];
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 1, 2, big, 2000, false), 1);
    EXPECT_EQ(enc_pkt_mul(&port, &rec, 2, 2, big, 48, false), -1);
    EXPECT_NE(root.messages().find(": overflow 48+2000>2048"), std::string::npos);
}

TEST_F(Codec, LinkFramesFromTheTerminalGoUpInClear)
{
    const bytes s = {0x68, 0x04, 0x01, 0x00, 0x02, 0x00};
    std::memcpy(rx.data.data(), s.data(), s.size());
    rx.write = 6;
    session->state = ENC_ST_DATA;
    UplinkTap tap(session.get());
    EXPECT_EQ(enc_dev_to_sta(session.get(), &rx), 0);
    EXPECT_EQ(rx.read, 6);
    EXPECT_EQ(tap.read(),
              (bytes{0xEB, 0x00, 0x0C, 0xEB, 0x00, 0x00, 0x00, 0x06, 0x68, 0x04, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x75, 0xD7}));

    // Half a frame waits; a byte that starts no frame is refused.
    enc_buf_reset(&rx);
    std::memcpy(rx.data.data(), s.data(), 4);
    rx.write = 4;
    EXPECT_EQ(enc_dev_to_sta(session.get(), &rx), -2);
    EXPECT_EQ(rx.read, 0);
    rx.data[0] = 0x33;
    EXPECT_EQ(enc_dev_to_sta(session.get(), &rx), -1);
    EXPECT_NE(root.messages().find(": iec chk err"), std::string::npos);
}

// The time item of a frame passes only strictly within 59 s of the clock.
// Offsets into the past: the clock moving on during the test only widens
// the gap, so the refusals cannot turn into passes.
TEST(TimeCheck, FramesWithin59SecondsPass)
{
    rtest::ScopedRoot root;
    nvram_set("syslog_pri_ur", "7");
    log_open("ENC");
    auto item = [](long offset) {
        const std::time_t t = std::time(nullptr) + offset;
        struct tm lt {};
        localtime_r(&t, &lt);
        return bytes{static_cast<uint8_t>(lt.tm_year % 100), static_cast<uint8_t>(lt.tm_mon + 1),
                     static_cast<uint8_t>(lt.tm_mday),       static_cast<uint8_t>(lt.tm_hour),
                     static_cast<uint8_t>(lt.tm_min),        static_cast<uint8_t>(lt.tm_sec)};
    };
    const struct {
        long offset;
        int result;
    } cases[] = {{0, 0}, {-30, 0}, {-57, 0}, {-59, -1}, {-60, -1}, {-3600, -1}, {62, -1}};
    for (const auto& c : cases) EXPECT_EQ(enc_check_time(item(c.offset).data()), c.result) << c.offset;
    EXPECT_NE(root.messages().find(": time err, now "), std::string::npos);
}

}  // namespace
