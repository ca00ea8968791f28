// The loop's passes on the hand-driven clock: links whose peers stop
// reading, the report period and the select timeout.
#include "gnssd/loop.h"

#include "gnssd/dodtu.h"
#include "gnssd/gga.h"
#include "gnssd/net.h"
#include "gnssd/ntrip.h"
#include "gnssd/report.h"

#include "common/platform/clock.h"
#include "common/platform/gps.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using rtest::bytes;

const std::string kFix =
    "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n"
    "$GNGGA,083559.00,3958.12345,N,11623.45678,W,1,08,1.01,499.6,M,48.0,M,,*5B\r\n";
int g_bursts = 0;
std::function<void()> g_during_burst;  // what happens meanwhile elsewhere

int stub_burst(gnss_daemon*, uint8_t* buf, int size, int)
{
    ++g_bursts;
    if (g_during_burst) g_during_burst();
    if (static_cast<int>(kFix.size()) >= size) return -1;
    std::memcpy(buf, kFix.data(), kFix.size());
    return static_cast<int>(kFix.size());
}

bytes rtcm_msg(int k)
{
    bytes m(4 + 126, static_cast<uint8_t>(k));
    gps_client_msg_encode(GPS_MSG_RTCM, nullptr, 0, m.data(), 4);
    m[4] = 0xD3;
    m[5] = 0;
    m[6] = 120;
    return m;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        clock_manual(true);
        g_bursts = 0;
        g_during_burst = nullptr;
        d.read_burst = stub_burst;
    }
    void TearDown() override
    {
        for (int fd : {d.report_fd, d.client_fd, d.source_fd}) if (fd >= 0) ::close(fd);
        for (dodtu_slot& s : d.slots) if (s.fd >= 0) ::close(s.fd);
        for (int fd : mine) ::close(fd);
        clock_manual(false);
        root.leave();
    }
    // One end for the daemon (a small send buffer, so that a peer that
    // does not read fills it at once), the other returned for the test.
    int pair(int* daemon_end)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        const int small = 4096;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        *daemon_end = sv[0];
        mine.push_back(sv[1]);
        return sv[1];
    }
    int pass()
    {
        d.timeout = {0, 0};  // never wait: the clock is driven by hand
        return gnss_pass(&d);
    }
    rtest::PrivateRoot root;
    gnss_daemon d;
    std::vector<int> mine;
};

TEST_F(Loop, StalledCasterHoldsTheBridgeWhileQueriesAreAnswered)
{
    d.cfg.mode = GNSS_NTRIP;
    d.cfg.csmodel = 2;
    const int caster = pair(&d.source_fd);
    const int bridge = pair(&d.slots[0].fd);
    const int query = pair(&d.slots[1].fd);
    root.set_wan_up(false);

    // The bridge writes until the caster's side is full and a frame's tail
    // is held: the bridge's slot is then no longer read.
    bytes frames;
    int k = 0;
    for (; k < 5000 && !tx_tail_held(&d.source_tx); ++k) {
        const bytes m = rtcm_msg(k);
        ASSERT_TRUE(rtest::write_all(bridge, m.data(), m.size()));
        frames.insert(frames.end(), m.begin() + 4, m.end());
        ASSERT_EQ(pass(), 0);
    }
    ASSERT_TRUE(tx_tail_held(&d.source_tx));
    for (int more = 0; more < 3; ++more, ++k) {  // waiting in the bridge's connection
        const bytes m = rtcm_msg(k);
        ASSERT_TRUE(rtest::write_all(bridge, m.data(), m.size()));
        frames.insert(frames.end(), m.begin() + 4, m.end());
    }
    ASSERT_EQ(pass(), 0);
    EXPECT_TRUE(dodtu_blocked(&d, &d.slots[0]));

    // Another client's query is answered at once, in the same pass.
    uint8_t q[4];
    gps_client_msg_encode(GPS_MSG_POSITION_QUERY, nullptr, 0, q, 4);
    ASSERT_EQ(::send(query, q, 4, 0), 4);
    const int bursts = g_bursts;
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(g_bursts, bursts + 1);
    EXPECT_EQ(rtest::to_string(rtest::drain(query)), std::string("091226 083559.00 3958.123456 11623.456789 0 0") + '\0');

    // Just within the limit the link is kept; then the caster reads again
    // and gets every frame whole, in order.
    clock_advance_ms(kGpsHoldMs - 1);
    ASSERT_EQ(pass(), 0);
    ASSERT_GE(d.source_fd, 0);
    bytes got;
    for (int i = 0; i < 100000 && got.size() < frames.size(); ++i) {
        const bytes some = rtest::drain(caster);
        got.insert(got.end(), some.begin(), some.end());
        ASSERT_EQ(pass(), 0);
    }
    EXPECT_EQ(got, frames);
    EXPECT_FALSE(tx_tail_held(&d.source_tx));
    EXPECT_EQ(d.slots[0].have, 0);
    EXPECT_FALSE(root.wait_log("rtcm write error", 0));
}

TEST_F(Loop, FramesWrittenDuringAnAnswerGoOutBeforeTheNextAnswer)
{
    d.cfg.mode = GNSS_NTRIP;
    d.cfg.csmodel = 2;
    root.set_wan_up(false);
    const int caster = pair(&d.source_fd);
    const int bridge = pair(&d.slots[5].fd);
    const bytes first = rtcm_msg(1), second = rtcm_msg(2);
    ASSERT_TRUE(rtest::write_all(bridge, first.data(), first.size()));
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(rtest::drain(caster), bytes(first.begin() + 4, first.end()));

    // Three clients ask at once; the bridge writes a frame while the first
    // answer reads its burst: the frame is at the caster before the second
    // burst is read.
    std::vector<int> clients;
    uint8_t q[4];
    gps_client_msg_encode(GPS_MSG_POSITION_QUERY, nullptr, 0, q, 4);
    for (int i = 0; i < 3; ++i) {
        clients.push_back(pair(&d.slots[static_cast<size_t>(i)].fd));
        ASSERT_EQ(::send(clients.back(), q, 4, 0), 4);
    }
    bytes at_second_burst;
    g_during_burst = [&] {
        clock_advance_ms(1);  // a burst takes its time
        if (g_bursts == 1) {
            EXPECT_TRUE(rtest::write_all(bridge, second.data(), second.size()));
        }
        if (g_bursts == 2) at_second_burst = rtest::drain(caster);
    };
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(g_bursts, 3);
    EXPECT_EQ(at_second_burst, bytes(second.begin() + 4, second.end()));
    for (int c : clients) EXPECT_FALSE(rtest::drain(c).empty());

    // A connection that sends frames and then a query: the frames it
    // writes while its own query is answered are read after the answer,
    // never from inside it, and every frame goes out once, in order.
    bytes stream, later, want;
    for (int k = 0; k < 20; ++k) {
        const bytes m = rtcm_msg(10 + k);
        (k < 7 ? stream : later).insert((k < 7 ? stream : later).end(), m.begin(), m.end());
        want.insert(want.end(), m.begin() + 4, m.end());
    }
    stream.insert(stream.end(), q, q + 4);  // the last message of this read
    g_during_burst = [&] {
        clock_advance_ms(1);
        EXPECT_TRUE(rtest::write_all(bridge, later.data(), later.size()));
    };
    ASSERT_TRUE(rtest::write_all(bridge, stream.data(), stream.size()));
    bytes got;
    for (int i = 0; i < 20 && got.size() < want.size(); ++i) {
        ASSERT_EQ(pass(), 0);
        g_during_burst = nullptr;
        const bytes some = rtest::drain(caster);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(rtest::drain(bridge).size(), 46u);  // the answer and its NUL
}

TEST_F(Loop, ATailUnsentForItsLimitGivesTheLinkUp)
{
    root.set_wan_up(false);
    struct timeval now;
    clock_now(&now);
    d.report_due = d.list_due = {now.tv_sec + 100000, 0};  // no report, no source table
    const struct {
        const char* what;
        std::function<void()> setup;
        int* fd;
        tx_tail* tail;
        std::string log;  // the errno is the target's (ETIMEDOUT is 145 on MIPS)
    } cases[] = {
        {"report link",  // with the WAN up, or WAN loss would close it first
         [&] { d.cfg.mode = GNSS_SERVE_ONLY, d.cfg.net = true, d.cfg.net_proto = GPS_PROTO_TCP; },
         &d.report_fd, &d.report_tx, "write net error " + std::to_string(ETIMEDOUT)},
        {"NTRIP client link", [&] { d.cfg.mode = GNSS_NTRIP, d.cfg.csmodel = 1, d.cfg.ntrip_proto = GPS_PROTO_TCP; },
         &d.client_fd, &d.client_tx, "gga write error " + std::to_string(ETIMEDOUT)},
        {"NTRIP source link", [&] { d.cfg.mode = GNSS_NTRIP, d.cfg.csmodel = 2; }, &d.source_fd, &d.source_tx,
         "rtcm write error " + std::to_string(ETIMEDOUT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        root.set_wan_up(c.fd == &d.report_fd);
        root.nvtmp_set("ntripserver_conn", "1");
        pair(c.fd);
        const bytes junk(1000, 0x41);
        while (!tx_tail_held(c.tail)) ASSERT_EQ(tx_tail_send(c.tail, *c.fd, junk.data(), junk.size()), 1000);
        clock_advance_ms(kGpsHoldMs - 1);
        ASSERT_EQ(pass(), 0);
        EXPECT_GE(*c.fd, 0);
        EXPECT_FALSE(root.wait_log(c.log, 0));
        clock_advance_ms(1);
        ASSERT_EQ(pass(), 0);
        EXPECT_EQ(*c.fd, -1);
        EXPECT_FALSE(tx_tail_held(c.tail));
        EXPECT_TRUE(root.wait_log(c.log, 2000));
        if (c.fd == &d.source_fd) {
            EXPECT_EQ(root.nvtmp_get("ntripserver_conn"), "0");
        }
    }
}

TEST_F(Loop, AReportServerBehindGetsNoReportUntilItCatchesUp)
{
    d.cfg.mode = GNSS_REPORT;
    d.cfg.net = true;
    d.cfg.net_proto = GPS_PROTO_TCP;
    d.cfg.period_s = 1;
    const int server = pair(&d.report_fd);
    const bytes junk(1000, 0x41);
    bytes sent;
    while (!tx_tail_held(&d.report_tx)) {
        ASSERT_EQ(tx_tail_send(&d.report_tx, d.report_fd, junk.data(), junk.size()), 1000);
        sent.insert(sent.end(), junk.begin(), junk.end());
    }
    ASSERT_EQ(pass(), 0);  // a report is due: the server is behind, none goes out
    EXPECT_EQ(g_bursts, 1);
    // The server reads again: the held message ends whole, and the next
    // period's report follows it.
    bytes got = rtest::drain(server);
    for (int i = 0; i < 100 && tx_tail_held(&d.report_tx); ++i) {
        ASSERT_EQ(pass(), 0);
        const bytes some = rtest::drain(server);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_TRUE(got == sent);
    clock_advance_ms(1001);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(g_bursts, 2);
    EXPECT_EQ(rtest::to_string(rtest::drain(server)), kFix);
    EXPECT_GE(d.report_fd, 0);
}

TEST_F(Loop, ClosedUdpReportPortIsAFailedSendNotALostLink)
{
    const int port = rtest::free_udp_port();  // nobody listens there
    d.cfg.mode = GNSS_REPORT;
    d.cfg.net = true;
    d.cfg.net_proto = GPS_PROTO_UDP;
    std::strcpy(d.cfg.net_ip, "127.0.0.1");
    d.cfg.net_port = port;
    d.cfg.period_s = 1;
    for (int period = 0; period < 5; ++period) {
        ASSERT_EQ(pass(), 0);
        ASSERT_EQ(pass(), 0);
        clock_advance_ms(1001);
    }
    const std::string log = root.messages();
    EXPECT_EQ(g_bursts, 5);
    EXPECT_EQ(count(log, "Connect 127.0.0.1:" + std::to_string(port) + "(0)"), 1u) << log;
    EXPECT_EQ(count(log, "Disconnected"), 0u) << log;
    EXPECT_GE(count(log, "write net error " + std::to_string(ECONNREFUSED)), 1u) << log;
    EXPECT_GE(d.report_fd, 0);
}

TEST_F(Loop, ReportsFollowTheirPeriodAndTheWaitEndsAtTheNextOne)
{
    const struct {
        int period_s;
        int reports;        // in 10 s of passes every 500 ms
        long timeout_s;     // the wait right after a report
    } cases[] = {{1, 7, 1}, {3, 3, 3}, {10, 1, 5}};  // due once the clock is past the deadline
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period_s);
        d.cfg.mode = GNSS_REPORT;
        d.cfg.period_s = c.period_s;
        d.report_due = {0, 0};
        g_bursts = 0;
        ASSERT_EQ(pass(), 0);  // the first report goes out at once
        EXPECT_EQ(d.timeout.tv_sec, c.timeout_s);
        EXPECT_EQ(d.timeout.tv_usec, 0);
        for (int ms = 500; ms <= 10000; ms += 500) {
            clock_advance_ms(500);
            ASSERT_EQ(pass(), 0);
        }
        EXPECT_EQ(g_bursts, c.reports);
    }
    // A held tail ends the wait when its limit runs out.
    d.cfg.period_s = 10;
    d.report_due = {0, 0};
    ASSERT_EQ(pass(), 0);
    ASSERT_EQ(d.timeout.tv_sec, 5);
    pair(&d.source_fd);
    d.cfg.mode = GNSS_NTRIP;
    d.cfg.csmodel = 2;
    root.set_wan_up(false);
    const bytes junk(1000, 0x41);
    while (!tx_tail_held(&d.source_tx)) ASSERT_EQ(tx_tail_send(&d.source_tx, d.source_fd, junk.data(), junk.size()), 1000);
    clock_advance_ms(1500);
    ASSERT_EQ(pass(), 0);
    EXPECT_EQ(d.timeout.tv_sec, 3);
    EXPECT_EQ(d.timeout.tv_usec, 500000);
}

// The NTRIP client's steps, with a caster end the test reads.
class ClientStep : public Loop {
protected:
    void SetUp() override
    {
        Loop::SetUp();
        d.cfg.mode = GNSS_NTRIP;
        d.cfg.csmodel = 1;
        d.cfg.ntrip_proto = GPS_PROTO_TCP;
        d.cfg.period_s = 5;
        d.cfg.gga_lead_s = 2;
        struct timeval now;
        clock_now(&now);
        d.list_due = {now.tv_sec + 100000, 0};  // no source table unless a case wants one
        caster = pair(&d.client_fd);
    }
    std::string caster_got() { return rtest::to_string(rtest::drain(caster)); }
    int caster = -1;
};

const std::string kGga = "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52";

TEST_F(ClientStep, EachGgaIsOfferedOnce)
{
    d.cfg.ggamodel = 1;
    ASSERT_EQ(ntrip_set_gga(&d, kGga.data(), static_cast<int>(kGga.size())), 0);
    for (int i = 0; i < 3; ++i) ntrip_client_step(&d, false);
    EXPECT_EQ(caster_got(), kGga + "\r\n");
    EXPECT_EQ(d.gga.flag, 0);
    ASSERT_EQ(ntrip_set_gga(&d, kGga.data(), static_cast<int>(kGga.size())), 0);
    ntrip_client_step(&d, false);
    ntrip_client_step(&d, false);
    EXPECT_EQ(caster_got(), kGga + "\r\n");
}

TEST_F(ClientStep, AGgaWaitsWhileTheCasterIsBehind)
{
    d.cfg.ggamodel = 1;
    const bytes junk(1000, 0x41);
    bytes sent;
    while (!tx_tail_held(&d.client_tx)) {
        ASSERT_EQ(tx_tail_send(&d.client_tx, d.client_fd, junk.data(), junk.size()), 1000);
        sent.insert(sent.end(), junk.begin(), junk.end());
    }
    ASSERT_EQ(ntrip_set_gga(&d, kGga.data(), static_cast<int>(kGga.size())), 0);
    ntrip_client_step(&d, false);
    EXPECT_EQ(d.gga.flag, 1);  // still pending
    EXPECT_GE(d.client_fd, 0);
    std::string got = caster_got();
    while (tx_tail_held(&d.client_tx)) {
        ASSERT_EQ(tx_tail_flush(&d.client_tx, d.client_fd) < 0, false);
        got += caster_got();
    }
    ntrip_client_step(&d, false);
    EXPECT_EQ(d.gga.flag, 0);
    got += caster_got();
    EXPECT_EQ(got, rtest::to_string(sent) + kGga + "\r\n");
}

TEST_F(ClientStep, ReceiverGgaIsReadOnceAPeriodAtTheLeadBeforeTheReport)
{
    d.cfg.ggamodel = 0;
    d.read_burst = [](gnss_daemon*, uint8_t* buf, int size, int keys) {
        EXPECT_EQ(keys, GPS_KEY_GGA);  // GGA lines only
        ++g_bursts;
        const std::string line = kGga + "\r\n";
        if (static_cast<int>(line.size()) > size) return -1;
        std::memcpy(buf, line.data(), line.size());
        return static_cast<int>(line.size());
    };
    d.report_due = {0, 0};
    for (int period = 0; period < 3; ++period) {
        SCOPED_TRACE(period);
        report_step(&d);  // a report: the next one is due in 5 s
        const uint32_t t0 = clock_now_ms();
        uint32_t first = 0;
        for (int ms = 0; ms < 5000; ms += 100) {
            const int before = g_bursts;
            ntrip_client_step(&d, false);
            if (g_bursts != before && !first) first = clock_now_ms() - t0 + 1;
            clock_advance_ms(100);
        }
        EXPECT_EQ(g_bursts, period + 1);
        // Within the last 2 s before the report, not before (the seconds of
        // the clock decide, so up to a second early).
        EXPECT_GE(first, 2000u);
        EXPECT_EQ(caster_got(), kGga + "\r\n\r\n");  // the burst's lines and one more line end
        clock_advance_ms(1);  // past the deadline
    }
}

TEST_F(ClientStep, ReportLinkGgaIsTakenInModelThreeOnly)
{
    for (int model : {3, 1, 0, 2}) {
        SCOPED_TRACE(model);
        d.cfg.ggamodel = model;
        d.gga.flag = 0;
        const int server = pair(&d.report_fd);
        const std::string data = "junk " + kGga + "\r\n";
        ASSERT_EQ(::send(server, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        report_link_step(&d, true);
        EXPECT_EQ(d.gga.flag, model == 3 ? 1 : 0);
        if (d.report_fd >= 0) ::close(d.report_fd);
        d.report_fd = -1;
    }
    EXPECT_EQ(std::string(d.gga.text, static_cast<size_t>(d.gga.len)), kGga + "\r\n");
}

TEST_F(ClientStep, CasterDataGoesToTheReportServerOnlyWhenReportsAreOn)
{
    d.cfg.ggamodel = 3;  // the report link is open for its GGA either way
    for (bool net : {false, true}) {
        SCOPED_TRACE(net);
        d.cfg.net = net;
        const int server = pair(&d.report_fd);
        ASSERT_EQ(::send(caster, "RTCM", 4, 0), 4);
        ntrip_client_step(&d, true);
        ASSERT_EQ(d.report_len, 4);
        d.report_due = {0, 0};
        report_step(&d);
        EXPECT_EQ(rtest::to_string(rtest::drain(server)), net ? "RTCM" : "");
        ::close(d.report_fd);
        d.report_fd = -1;
    }
}

TEST_F(ClientStep, WanLossClosesTheReportLink)
{
    d.cfg.net = true;
    pair(&d.report_fd);
    report_link_step(&d, false);
    EXPECT_GE(d.report_fd, 0);  // WAN up: kept
    root.set_wan_up(false);
    report_link_step(&d, false);
    EXPECT_EQ(d.report_fd, -1);
    EXPECT_TRUE(root.wait_log("Disconnected WAN down", 2000));
}

TEST_F(ClientStep, SourceTableIsFetchedOncePerItsPeriod)
{
    d.cfg.list_period_s = 60;
    std::strcpy(d.cfg.ntrip_ip, "127.0.0.1");
    d.cfg.ntrip_port = rtest::free_tcp_port();  // refused at once
    d.list_due = {0, 0};
    for (int s = 0; s <= 120; ++s) {
        ntrip_client_step(&d, false);
        clock_advance_ms(1000);
    }
    // At the start and once 60 s have passed (each fetch fails to connect).
    EXPECT_EQ(count(root.messages(), "cann't connect ntrip server"), 2u) << root.messages();
    clock_advance_ms(1000);
    ntrip_client_step(&d, false);
    EXPECT_EQ(count(root.messages(), "cann't connect ntrip server"), 3u);
}

TEST_F(ClientStep, FailedMountPausesASecond)
{
    ::close(d.client_fd);
    d.client_fd = -1;
    rtest::TcpListener srv;  // connects, but no request can be built (no account)
    std::strcpy(d.cfg.ntrip_ip, "127.0.0.1");
    d.cfg.ntrip_port = srv.port();
    const auto t0 = std::chrono::steady_clock::now();
    ntrip_client_step(&d, false);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(root.wait_log("Mount Fail", 2000));
    EXPECT_EQ(d.client_fd, -1);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 1000);
}

}  // namespace
