// GPS-101 service: the example exchange, the position text's fields, the
// time and the clock setting, and frames that stay in the data.  A stand-in
// for the GNSS service answers on the private root's /tmp/dodtu.
#include "services/gps101.h"

#include "common/platform/paths.h"
#include "services/svc_testkit.h"
#include "tests/support/gnss_standin.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace svctest;

bytes request(uint8_t start, uint8_t ctrl, uint8_t ti, int extra = 0)
{
    bytes ud = {ctrl, 0x01, 0x00, ti, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < extra; ++i) ud.push_back(0x00);
    uint8_t sum = 0;
    for (uint8_t b : ud) sum = static_cast<uint8_t>(sum + b);
    bytes f = {start, static_cast<uint8_t>(ud.size()), static_cast<uint8_t>(ud.size()), start};
    f.insert(f.end(), ud.begin(), ud.end());
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}

float f32(const bytes& b, size_t at)
{
    uint32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

const char* kInfo = "160523 083015.000 3112.3456 12130.1234 7 9";

class Gps101 : public ServicesTest {
protected:
    void SetUp() override
    {
        ServicesTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        gps_rtc_forget();
    }
    bytes run(bytes chunk, int mode = 1, uint8_t start = 0x68)
    {
        int n = GpsOnUartRx(&host, 4, nullptr, chunk.data(), static_cast<int>(chunk.size()), mode, start);
        chunk.resize(static_cast<size_t>(n));
        return chunk;
    }
};

TEST_F(Gps101, ExampleExchange)
{
    rtest::GnssStandIn gnss(router_path("/tmp/dodtu"), kInfo);
    bytes req = request(0x68, 's', 0x47);
    bytes chunk = to_bytes("ab");
    chunk.insert(chunk.end(), req.begin(), req.end());
    chunk.push_back('z');
    bytes left = run(chunk);
    EXPECT_EQ(rtest::to_string(left), "abz");
    ASSERT_EQ(rec.out.size(), 2u);
    EXPECT_EQ(tohex(rec.out[0].data), "10 00 01 00 01 16");
    const bytes& r = rec.out[1].data;
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(tohex(bytes(r.begin(), r.begin() + 4)), "68 14 14 68");
    EXPECT_EQ(bytes(r.begin() + 4, r.begin() + 16), bytes(req.begin() + 4, req.begin() + 16));
    EXPECT_FLOAT_EQ(f32(r, 16), 121.50206f);
    EXPECT_FLOAT_EQ(f32(r, 20), 31.205759f);
    EXPECT_EQ(r[24], gps_checksum(r.data() + 4, 20));
    EXPECT_EQ(r[25], 0x16);

    // 't' and 'S' get the reply alone; the network start byte works the same way.
    for (uint8_t ctrl : {'t', 'S'}) {
        rec.out.clear();
        run(request(0x88, ctrl, 0x49), 2, 0x88);
        ASSERT_EQ(rec.out.size(), 1u);
        EXPECT_EQ(rec.out[0].mode, 2);
        EXPECT_EQ(tohex(bytes(rec.out[0].data.begin() + 16, rec.out[0].data.end() - 2)), "07 00 09 00");
    }
}

TEST_F(Gps101, TimeFieldAndClockSetting)
{
    uint8_t out[8] = {};
    uint8_t n = 0;
    EXPECT_EQ(get_gpstime(kInfo, &n, out), 7);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(out[2], 30);
    EXPECT_EQ(out[3], 16);
    EXPECT_EQ(out[4], 0x50);  // Tuesday the 16th
    EXPECT_EQ(out[5], 5);
    EXPECT_EQ(out[6], 23);
    unsigned ms = out[0] | (out[1] << 8);
    EXPECT_GE(ms, 15000u);
    EXPECT_LE(ms, 15999u);
    auto cmds = root.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0], "rtc_tm ss 2023 5 16 16 30 15");

    // The same second again sets no clock; a later one does.
    get_gpstime(kInfo, &n, out);
    EXPECT_EQ(root.commands().size(), 1u);
    get_gpstime("160523 083016.000", &n, out);
    EXPECT_EQ(root.commands().size(), 2u);

    struct {
        const char* text;
        int month;
        unsigned ms_max;
    } cases[] = {
        {"160023 083015.000", 1, 15999},   // month 00: January
        {"160523 083099.999", 5, 59999},   // seconds past the minute are held at 59.999
        {"16 08", 1, 59999},               // short tokens read nothing past their end (month 00)
    };
    for (const auto& c : cases) {
        get_gpstime(c.text, &n, out);
        EXPECT_EQ(out[5], c.month) << c.text;
        EXPECT_LE(static_cast<unsigned>(out[0] | (out[1] << 8)), c.ms_max) << c.text;
    }
}

TEST_F(Gps101, EmptyTextWithoutTheService)
{
    // No /tmp/dodtu: the request is still answered.
    run(request(0x68, 'S', 0x47));
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(f32(rec.out[0].data, 16), 0.0f);
    EXPECT_EQ(f32(rec.out[0].data, 20), 0.0f);
    EXPECT_TRUE(logged("gps_fd < 0"));
    rec.out.clear();
    run(request(0x68, 'S', 0x48));
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(rec.out[0].data.size(), 12u + 7 + 6);
    EXPECT_TRUE(logged("Empty gps info"));
    EXPECT_TRUE(root.commands().empty());
}

// The GNSS service's end of a connection that gps_read_info is handed.
int next_gps_fd = -1;
int hand_over_gps_fd() { return std::exchange(next_gps_fd, -1); }

// Runs gps_read_info against a peer that `feed` plays; the peer's end is
// closed after a generous bound so that a reader without a budget still
// returns, and the test fails instead of hanging.
int read_info_from(const svc_host& h, char* buf, const std::function<void(int)>& feed, long* took_ms)
{
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    next_gps_fd = sv[0];
    std::atomic<bool> done{false};
    std::thread peer([&] {
        feed(sv[1]);
        for (int i = 0; i < 2000 && !done; ++i) ::usleep(10000);
        ::close(sv[1]);
    });
    const auto t0 = std::chrono::steady_clock::now();
    int got = gps_read_info(&h, buf, GPS_INFO_MAX);
    *took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    peer.join();
    return got;
}

// The whole answer has one budget of 3 s, however it trickles in; a buffer
// filled without a NUL is no answer, and the request is answered from an
// empty text.
TEST_F(Gps101, AnswerBudgetAndAFullBufferWithoutNul)
{
    clock_manual(false);
    host.gps_connect = hand_over_gps_fd;
    char buf[GPS_INFO_MAX + 1] = {};
    long ms = 0;
    // Silent.
    EXPECT_EQ(read_info_from(host, buf, [](int) {}, &ms), 0);
    EXPECT_LT(ms, 15000);
    EXPECT_TRUE(logged("gpsclient receive timeout"));
    // A byte every 300 ms, never a NUL: the budget still ends the wait.
    int sent = 0;
    int got = read_info_from(host, buf, [&](int fd) {
        for (; sent < 60 && ::send(fd, "1", 1, MSG_NOSIGNAL) == 1; ++sent) ::usleep(300000);
    }, &ms);
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 60);
    EXPECT_LT(ms, 15000);

    // A full buffer of a valid-looking text without its NUL.
    std::string info = kInfo;
    info.resize(GPS_INFO_MAX, ' ');
    EXPECT_EQ(read_info_from(host, buf, [&](int fd) { (void)!::write(fd, info.data(), info.size()); }, &ms), -1);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::write(sv[1], info.data(), info.size()), static_cast<ssize_t>(info.size()));
    next_gps_fd = sv[0];
    run(request(0x68, 'S', 0x47));
    ::close(sv[1]);
    ASSERT_EQ(rec.out.size(), 1u);
    EXPECT_EQ(f32(rec.out[0].data, 16), 0.0f);
    EXPECT_EQ(f32(rec.out[0].data, 20), 0.0f);
}

// Sunday is weekday 0 in the time's fourth byte.
TEST_F(Gps101, SundayIsWeekdayZero)
{
    uint8_t out[8] = {};
    uint8_t n = 0;
    get_gpstime("210523 083015.000", &n, out);  // 2023-05-21 16:30 after the shift: a Sunday
    EXPECT_EQ(out[4], 21);
    get_gpstime("200523 083015.000", &n, out);  // Saturday the 20th
    EXPECT_EQ(out[4], (6 << 5) | 20);
}

TEST_F(Gps101, FramesThatStayInTheData)
{
    rtest::GnssStandIn gnss(router_path("/tmp/dodtu"), kInfo);
    bytes bad_sum = request(0x68, 's', 0x47);
    bad_sum[bad_sum.size() - 2] ^= 1;
    bytes lengths_differ = request(0x68, 's', 0x47);
    lengths_differ[2] = 0x0D;
    bytes other_ctrl = request(0x68, 'x', 0x47);
    bytes too_big = request(0x68, 's', 0x47, 20);  // 32 + 8 bytes: past the 40-byte reply area
    bytes truncated = request(0x68, 's', 0x47);
    truncated.pop_back();
    for (const bytes& b : {bad_sum, lengths_differ, other_ctrl, too_big, truncated}) {
        rec.out.clear();
        EXPECT_EQ(run(b), b);
        EXPECT_TRUE(rec.out.empty());
    }
    // Two requests in one chunk are both answered, in order; a TI without a handler gets no payload.
    bytes two = request(0x68, 'S', 0x47);
    bytes second = request(0x68, 'S', 0x50);
    two.insert(two.end(), second.begin(), second.end());
    rec.out.clear();
    EXPECT_TRUE(run(two).empty());
    ASSERT_EQ(rec.out.size(), 2u);
    EXPECT_EQ(rec.out[0].data.size(), 26u);
    EXPECT_EQ(rec.out[1].data.size(), 18u);
    EXPECT_TRUE(logged("packet err"));
}

// On UART101NET both services start their frames with 0x88: a frame with the
// parameter service's read or write type is left to it, whatever its
// control; on the serial line (0x68) the type decides nothing.
TEST_F(Gps101, ParameterFramesOnTheNetworkAreLeftInTheData)
{
    rtest::GnssStandIn gnss(router_path("/tmp/dodtu"), kInfo);
    struct {
        uint8_t start, ctrl, ti;
        bool answered;
    } cases[] = {
        {0x88, 'S', 0xCA, false}, {0x88, 's', 0xCB, false}, {0x88, 't', 0xCA, false},
        {0x88, 'S', 0x47, true},  {0x88, 't', 0xC9, true},  {0x68, 'S', 0xCA, true},
    };
    for (const auto& c : cases) {
        rec.out.clear();
        const bytes f = request(c.start, c.ctrl, c.ti);
        EXPECT_EQ(run(f, 2, c.start).empty(), c.answered) << std::hex << int(c.start) << " " << int(c.ctrl) << " " << int(c.ti);
        EXPECT_EQ(rec.out.size(), c.answered ? 1u : 0u);
    }
}

TEST_F(Gps101, WiderRoomOfAnotherHost)
{
    rtest::GnssStandIn gnss(router_path("/tmp/dodtu"), kInfo);
    host.gps_room = 255;
    host.gps_pair = false;
    const struct {
        bytes req;
        size_t reply;  // 0: not answered, stays
    } cases[] = {
        {request(0x68, 'S', 0x47, 20), 46},   // 32 + 8
        {request(0x68, 'S', 0x49, 243), 261}, // 255, no pair payload
        {request(0x68, 'S', 0x48, 243), 0},   // 255 + 7 does not fit the length byte
    };
    for (const auto& c : cases) {
        rec.out.clear();
        bytes left = run(c.req);
        if (c.reply == 0) {
            EXPECT_EQ(left, c.req);
            EXPECT_TRUE(rec.out.empty());
            EXPECT_TRUE(logged("gps reply 262 too long"));
            continue;
        }
        EXPECT_TRUE(left.empty());
        ASSERT_EQ(rec.out.size(), 1u);
        const bytes& r = rec.out[0].data;
        ASSERT_EQ(r.size(), c.reply);
        EXPECT_EQ(r[1], c.reply - 6);
        EXPECT_EQ(r[c.reply - 2], gps_checksum(r.data() + 4, static_cast<int>(c.reply - 6)));
        EXPECT_EQ(bytes(r.begin() + 4, r.begin() + static_cast<long>(c.req.size()) - 2),
                  bytes(c.req.begin() + 4, c.req.end() - 2));
    }
}

}  // namespace
