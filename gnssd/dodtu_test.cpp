#include "gnssd/dodtu.h"

#include "gnssd/gga.h"

#include "common/platform/gps.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_burst;  // what the receiver delivers next ("" = the burst fails)

int stub_burst(gnss_daemon*, uint8_t* buf, int size, int)
{
    if (g_burst.empty() || static_cast<int>(g_burst.size()) >= size) return -1;
    std::memcpy(buf, g_burst.data(), g_burst.size());
    return static_cast<int>(g_burst.size());
}

std::vector<uint8_t> msg(int32_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(payload.size() + 4);
    EXPECT_EQ(gps_client_msg_encode(type, payload.data(), static_cast<int>(payload.size()), out.data(),
                                    static_cast<int>(out.size())),
              static_cast<int>(out.size()));
    return out;
}

// An RTCM3 frame of n payload bytes (the service checks no CRC).
std::vector<uint8_t> rtcm(int n, uint8_t fill)
{
    std::vector<uint8_t> f = {0xD3, static_cast<uint8_t>(n >> 8 & 3), static_cast<uint8_t>(n & 0xFF)};
    f.insert(f.end(), static_cast<size_t>(n), fill);
    f.insert(f.end(), {0xAA, 0xBB, 0xCC});
    return f;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using rtest::drain;

class Dodtu : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        d.read_burst = stub_burst;
        g_burst.clear();
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
        d.slots[0].fd = client[1];
    }
    void TearDown() override
    {
        ::close(client[0]);
        if (d.slots[0].fd >= 0) ::close(d.slots[0].fd);
        if (caster[0] >= 0) ::close(caster[0]);
        if (d.source_fd >= 0) ::close(d.source_fd);
        root.leave();
    }
    void source_mode()
    {
        d.cfg.mode = GNSS_NTRIP;
        d.cfg.csmodel = 2;
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, caster), 0);
        d.source_fd = caster[1];
    }
    int take(const std::vector<uint8_t>& bytes)
    {
        return dodtu_take(&d, &d.slots[0], bytes.data(), static_cast<int>(bytes.size()));
    }
    rtest::PrivateRoot root;
    gnss_daemon d;
    int client[2] = {-1, -1};
    int caster[2] = {-1, -1};
};

TEST_F(Dodtu, RtcmMessagesAreSeparatedByTheirOwnLengths)
{
    source_mode();
    const auto f1 = rtcm(20, 0x11), f2 = rtcm(1023, 0x22), f3 = rtcm(0, 0x33);
    const auto stream = cat(cat(msg(GPS_MSG_RTCM, f1), msg(GPS_MSG_RTCM, f2)), msg(GPS_MSG_RTCM, f3));
    // Two frames in one read, a frame cut by a read, a read of one byte:
    // every way of cutting the stream gives the same frames, in order.
    for (size_t cut : {stream.size(), size_t{1}, size_t{5}, size_t{7}, size_t{30}, size_t{1000}}) {
        SCOPED_TRACE(cut);
        for (size_t at = 0; at < stream.size(); at += cut)
            ASSERT_EQ(take(std::vector<uint8_t>(stream.begin() + static_cast<long>(at),
                                                stream.begin() + static_cast<long>(std::min(stream.size(), at + cut)))),
                      0);
        EXPECT_EQ(drain(caster[0]), cat(cat(f1, f2), f3));
        EXPECT_EQ(d.slots[0].have, 0);
    }
}

TEST_F(Dodtu, AnUnfinishedFrameIsNeverSent)
{
    source_mode();
    const auto m = msg(GPS_MSG_RTCM, rtcm(100, 0x44));
    ASSERT_EQ(take(std::vector<uint8_t>(m.begin(), m.end() - 1)), 0);
    EXPECT_TRUE(drain(caster[0]).empty());
    ASSERT_EQ(take({m.back()}), 0);
    EXPECT_EQ(drain(caster[0]).size(), 106u);
}

TEST_F(Dodtu, RtcmOnlyReachesAnOpenSourceLink)
{
    const auto m = msg(GPS_MSG_RTCM, rtcm(10, 0x55));
    EXPECT_EQ(take(m), 0);  // report mode: ignored, the connection stays
    source_mode();
    ::close(caster[0]);  // the caster went away: the send fails
    caster[0] = -1;
    EXPECT_EQ(take(m), 0);
    EXPECT_EQ(d.source_fd, -1);
    EXPECT_EQ(root.nvtmp_get("ntripserver_conn"), "0");
    EXPECT_TRUE(root.wait_log("rtcm write error", 2000));
}

TEST_F(Dodtu, GgaIsTakenOnlyByAClientOfBridgeGga)
{
    const std::string two = "$GPGGA,1,2*55" "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52" "$GPGGA,1,2*56";
    std::vector<uint8_t> payload(two.begin(), two.end());
    payload.push_back(0);
    payload.insert(payload.end(), {'$', 'G', 'P'});  // after the NUL: not looked at
    EXPECT_EQ(take(msg(GPS_MSG_GGA, payload)), 0);  // report mode: ignored
    EXPECT_EQ(d.gga.flag, 0);
    d.cfg.mode = GNSS_NTRIP;
    d.cfg.csmodel = 1;
    for (int model : {0, 2, 3, 4}) {  // the client's GGA comes from elsewhere
        SCOPED_TRACE(model);
        d.cfg.ggamodel = model;
        EXPECT_EQ(take(msg(GPS_MSG_GGA, payload)), 0);
        EXPECT_EQ(d.gga.flag, 0);
    }
    d.cfg.ggamodel = 1;
    EXPECT_EQ(take(msg(GPS_MSG_GGA, payload)), 1);  // taken: the connection is closed
    EXPECT_EQ(d.gga.flag, 1);
    EXPECT_EQ(std::string(d.gga.text, static_cast<size_t>(d.gga.len)),
              "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52\r\n");
}

TEST_F(Dodtu, QueriesAnswerFallBackOrCloseTheConnection)
{
    const std::string fix = "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n";
    const std::string gsv = "$GPGSV,3,1,10,01,40,083,46,02,17,308,41*6A\r\n";
    const std::string nofix = "$GNRMC,083559.00,V,,,,,,,091226,,,N*57\r\n";
    const auto q0 = msg(GPS_MSG_POSITION_QUERY, {});
    const auto q2 = msg(GPS_MSG_DEGREES_QUERY, {});
    const auto text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };

    g_burst = nofix;  // never answered yet: "Invalid Gps" and the slot closes
    EXPECT_EQ(take(q0), 1);
    EXPECT_TRUE(root.wait_log("Invalid Gps", 2000));
    g_burst = "";  // the burst fails: no answer, the connection stays
    EXPECT_EQ(take(q0), 0);
    EXPECT_TRUE(drain(client[0]).empty());
    g_burst = fix;
    EXPECT_EQ(take(q0), 0);
    EXPECT_EQ(text(drain(client[0])), std::string("091226 083559.00 3958.123456 11623.456789 0 0") + '\0');
    g_burst = nofix;  // the degrees answer fails: the last answer of any type again
    EXPECT_EQ(take(q2), 0);
    EXPECT_TRUE(root.wait_log("GPS get backup", 2000));
    EXPECT_EQ(text(drain(client[0])), std::string("091226 083559.00 3958.123456 11623.456789 0 0") + '\0');
    g_burst = gsv + fix;
    EXPECT_EQ(take(q2), 0);
    EXPECT_EQ(text(drain(client[0])), std::string("39.968724,-116.390946 46") + '\0');
    // Unknown types and short messages wait or pass without a word.
    EXPECT_EQ(take(msg(9, {1, 2, 3})), 0);
    EXPECT_EQ(take({0, 0}), 0);
    EXPECT_TRUE(drain(client[0]).empty());
    EXPECT_EQ(take({0, 0}), 0);  // the rest of the type: a position query
    EXPECT_FALSE(drain(client[0]).empty());
}

TEST(DodtuSocket, ListenerIsPrivateAndRemovedAtTheEnd)
{
    rtest::PrivateRoot root;
    root.enter();
    root.nvram_set("syslog_pri_ur", "7");
    gnss_daemon d;
    d.listen_fd = dodtu_listen();
    ASSERT_GE(d.listen_fd, 0);
    struct stat st;
    ASSERT_EQ(::stat(root.path("/tmp/dodtu").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Twenty clients get slots, the twenty-first is closed at once.
    std::vector<int> fds;
    for (int i = 0; i < 21; ++i) {
        fds.push_back(sw_noti_connect("/tmp/dodtu"));
        ASSERT_GE(fds.back(), 0);
        EXPECT_EQ(dodtu_accept(&d), 0);
    }
    for (const dodtu_slot& s : d.slots) EXPECT_GE(s.fd, 0);
    EXPECT_TRUE(root.wait_log("client full", 2000));
    char c;
    EXPECT_EQ(::recv(fds.back(), &c, 1, 0), 0);
    dodtu_close_all(&d);
    EXPECT_FALSE(root.exists("/tmp/dodtu"));
    for (int fd : fds) ::close(fd);
    root.leave();
}

}  // namespace
