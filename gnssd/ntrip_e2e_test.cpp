// gnssd in NTRIP mode: the client against rtklib's str2str as caster, the
// source against a caster double fed by the bridge's RTCM messages.
#include "common/platform/crc24q.h"
#include "common/platform/gps.h"
#include "tests/support/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using rtest::bytes;

// A valid RTCM3 frame: message 1005 with n payload bytes.
bytes rtcm(int n, uint8_t fill)
{
    bytes f = {0xD3, static_cast<uint8_t>(n >> 8 & 3), static_cast<uint8_t>(n & 0xFF)};
    for (int i = 0; i < n; ++i) f.push_back(fill);
    f[3] = 1005 >> 4;
    f[4] = (1005 & 0xF) << 4;
    const uint32_t crc = crc24q(f.data(), static_cast<int>(f.size()));
    f.insert(f.end(), {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
    return f;
}

bytes rtcm_msg(const bytes& frame)
{
    bytes m(frame.size() + 4);
    gps_client_msg_encode(GPS_MSG_RTCM, frame.data(), static_cast<int>(frame.size()), m.data(), static_cast<int>(m.size()));
    return m;
}

bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool wait_key(rtest::PrivateRoot& root, const std::string& key, const std::string& value, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (root.nvtmp_get(key) == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class NtripProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.enter();
        root.nvram_set("syslog_pri_ur", "7");
        root.nvram_set("gps_en", "2");
        root.nvram_set("gps_updivl", "1");
    }
    void TearDown() override { root.leave(); }
    // rtklib's str2str as caster of mountpoint RTCM32 (user:pass): what
    // *feed writes goes to its clients, and what its clients send (their
    // GGA) comes back on *feed.  The caster's port, or 0.
    int start_str2str(rtest::Program& caster, rtest::Conn* feed)
    {
        const int in_port = rtest::free_tcp_port(), caster_port = rtest::free_tcp_port();
        caster.args({"-in", "tcpsvr://:" + std::to_string(in_port), "-out",
                     "ntripc://user:pass@:" + std::to_string(caster_port) + "/RTCM32", "-b", "1"});
        if (!caster.start()) return 0;
        for (int i = 0; i < 100 && !feed->valid(); ++i) {
            *feed = rtest::tcp_connect(in_port, 100);
            if (!feed->valid()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!feed->valid()) return 0;
        // The caster side listens a moment after the input side: gnssd's
        // first pass fetches the source table, so it must find the caster up.
        bool caster_up = false;
        for (int i = 0; i < 100 && !caster_up; ++i) {
            caster_up = rtest::tcp_connect(caster_port, 100).valid();
            if (!caster_up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return caster_up ? caster_port : 0;
    }
    void client_settings(int caster_port, const std::string& ggamodel)
    {
        for (auto [k, v] : {std::pair<const char*, std::string>{"ntrip_csmodel", "1"}, {"ntrip_netip", "127.0.0.1"},
                            {"ntrip_netport", std::to_string(caster_port)}, {"ntrip_netproto", "1"},
                            {"ntrip_account", "user"}, {"ntrip_password", "pass"}, {"ntrip_mountpoint", "RTCM32"},
                            {"ntrip_ggamodel", ggamodel}})
            root.nvram_set(k, v);
    }
    rtest::PrivateRoot root;
    rtest::Program gnssd{root, rtest::binary_path("gnssd")};
};

const std::string kRoverGga = "$GPGGA,083559.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*52";

TEST_F(NtripProgram, ClientMountsOnStr2strAndReportsItsCorrections)
{
    if (::access("/usr/bin/str2str", X_OK) != 0) GTEST_SKIP() << "rtklib's str2str is not installed";
    rtest::Program caster(root, "/usr/bin/str2str");
    rtest::Conn feed;
    const int caster_port = start_str2str(caster, &feed);
    ASSERT_GT(caster_port, 0);

    rtest::UdpPeer server;
    for (auto [k, v] : {std::pair<const char*, std::string>{"ntrip_csmodel", "1"}, {"ntrip_netip", "127.0.0.1"},
                        {"ntrip_netport", std::to_string(caster_port)}, {"ntrip_netproto", "1"},
                        {"ntrip_account", "user"}, {"ntrip_password", "pass"}, {"ntrip_mountpoint", "RTCM32"},
                        {"ntrip_ggamodel", "2"}, {"ntrip_lat", "31.5"}, {"ntrip_long", "-120.25"},
                        // A fetch that finds the caster slow is tried again a second later.
                        {"ntriplist_flasht", "1"},
                        {"gps_net", "1"}, {"gps_netproto", "0"}, {"gps_netip", "127.0.0.1"},
                        {"gps_netport", std::to_string(server.port())}})
        root.nvram_set(k, v);
    ASSERT_TRUE(gnssd.start());

    ASSERT_TRUE(root.wait_log("ntripclient mount successfully!", 10000)) << root.messages();
    EXPECT_TRUE(root.wait_log("ntriplist flash successfully", 15000)) << root.messages();
    EXPECT_EQ(root.nvtmp_get("ntriplist"), "STR;RTCM32;%");
    EXPECT_TRUE(root.wait_log_regex("send gga msg to server:\\$GPGGA,\\d{6},3130\\.000000,N,12015\\.000000,W,4,10,1,200,M,1,M,3,0\\*[0-9A-F]{2}", 15000))
        << root.messages();
    // A loaded machine may let a mount's answer come late (and the mount be
    // tried again), but the caster never refused the request.
    EXPECT_FALSE(root.wait_log("cann't find ICY 200 OK", 0)) << root.messages();

    // Corrections from the caster go out with the next report.
    const bytes frame = rtcm(19, 0);
    ASSERT_TRUE(feed.send(frame));
    bytes got;
    for (int i = 0; i < 10 && got != frame; ++i) got = server.recv(3000);
    EXPECT_EQ(got, frame);
}

TEST_F(NtripProgram, SourceFeedsTheBridgeFramesToItsCaster)
{
    rtest::TcpListener caster;
    for (auto [k, v] : {std::pair<const char*, std::string>{"ntrip_csmodel", "2"}, {"ntrip_serv_ip", "127.0.0.1"},
                        {"ntrip_serv_port", std::to_string(caster.port())}, {"ntrip_serv_password", "secret"},
                        {"ntrip_serv_mountpoint", "BASE1"}})
        root.nvram_set(k, v);
    ASSERT_TRUE(gnssd.start());
    const std::string request = "SOURCE secret /BASE1\r\nSource-Agent:NTRIP NtripServerCMD/1.0\r\n\r\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto conn = caster.accept(10000);
        ASSERT_TRUE(conn.valid());
        bytes req;
        ASSERT_TRUE(conn.read_exact(req, request.size(), 5000));
        EXPECT_EQ(rtest::to_string(req), request);
        ASSERT_TRUE(conn.send("ICY 200 OK\r\n"));
        ASSERT_TRUE(wait_key(root, "ntripserver_conn", "1", 5000)) << root.messages();

        // Two frames in one write, then one cut in two writes: the caster
        // gets the frames whole, in order, and nothing else.
        const bytes f1 = rtcm(30, 1), f2 = rtcm(200, 2), f3 = rtcm(1000, 3);
        rtest::Conn bridge(sw_noti_connect("/tmp/dodtu"));
        ASSERT_TRUE(bridge.valid());
        ASSERT_TRUE(bridge.send(cat(rtcm_msg(f1), rtcm_msg(f2))));
        const bytes m3 = rtcm_msg(f3);
        ASSERT_TRUE(bridge.send(bytes(m3.begin(), m3.begin() + 500)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(bridge.send(bytes(m3.begin() + 500, m3.end())));
        bytes got;
        ASSERT_TRUE(conn.read_exact(got, f1.size() + f2.size() + f3.size(), 5000));
        EXPECT_EQ(got, cat(cat(f1, f2), f3));
        EXPECT_TRUE(conn.read_some(200).empty());

        // The caster goes away: the link is closed, then mounted again.
        conn.close();
        ASSERT_TRUE(wait_key(root, "ntripserver_conn", "0", 10000));
    }
}

TEST_F(NtripProgram, StalledCasterNeitherHoldsUpQueriesNorGetsHalfAFrame)
{
    root.write_file("/tmp/.gps_nmea",
                    "$GNRMC,083559.00,A,3958.123456,N,11623.456789,W,0.004,77.52,091226,,,A*57\r\n$GPEND\n");
    // A caster of small, fixed receive room from its first byte on: once it
    // stops reading, it takes nothing more until it reads again.
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    const int room = 4096;
    ASSERT_EQ(::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    socklen_t al = sizeof a;
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<struct sockaddr*>(&a), &al), 0);
    rtest::Conn listener(lfd);
    for (auto [k, v] : {std::pair<const char*, std::string>{"ntrip_csmodel", "2"}, {"ntrip_serv_ip", "127.0.0.1"},
                        {"ntrip_serv_port", std::to_string(ntohs(a.sin_port))}, {"ntrip_serv_password", "pw"},
                        {"ntrip_serv_mountpoint", "BASE1"}})
        root.nvram_set(k, v);
    ASSERT_TRUE(gnssd.start());
    ASSERT_TRUE(rtest::wait_readable(lfd, 10000));
    rtest::Conn conn(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    ASSERT_FALSE(conn.read_some(5000).empty());
    ASSERT_TRUE(conn.send("ICY 200 OK\r\n"));
    ASSERT_TRUE(wait_key(root, "ntripserver_conn", "1", 5000)) << root.messages();

    // The caster stops reading.  The bridge writes frames until gnssd takes
    // no more of them: its link to the caster is full.
    rtest::Conn bridge(sw_noti_connect("/tmp/dodtu"));
    ASSERT_TRUE(bridge.valid());
    bytes frames, unsent;
    for (int k = 0; k < 200000 && unsent.empty(); ++k) {
        const bytes f = rtcm(120, static_cast<uint8_t>(k));
        const bytes m = rtcm_msg(f);
        frames.insert(frames.end(), f.begin(), f.end());
        const ssize_t n = ::send(bridge.fd(), m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        const size_t took = n > 0 ? static_cast<size_t>(n) : 0;
        if (took == m.size()) continue;
        unsent.assign(m.begin() + static_cast<long>(took), m.end());
        // Not taken at once: the end, unless gnssd takes it on within a moment.
        struct pollfd p = {bridge.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 300) == 1) {
            ASSERT_TRUE(rtest::write_all(bridge.fd(), unsent.data(), unsent.size()));
            unsent.clear();
        }
    }
    ASSERT_FALSE(unsent.empty()) << "gnssd never stopped taking frames";

    // Meanwhile every query of another client is answered.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        rtest::Conn q(sw_noti_connect("/tmp/dodtu"));
        ASSERT_TRUE(q.valid());
        uint8_t msg[4];
        gps_client_msg_encode(GPS_MSG_POSITION_QUERY, nullptr, 0, msg, 4);
        ASSERT_TRUE(q.send(bytes(msg, msg + 4)));
        // A generous bound, yet below the 5 s that a send to the stalled
        // caster could hold the whole loop (and the clients give up at 3 s).
        bytes answer;
        ASSERT_TRUE(q.read_exact(answer, 46, 3000));
        EXPECT_EQ(rtest::to_string(answer), std::string("091226 083559.00 3958.123456 11623.456789 0 0") + '\0');
    }
    std::printf("10 queries answered in %.1f ms while the caster stalled (%zu bytes of frames written)\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), frames.size());
    // ... before the link was given up: the answers did not wait for the caster.
    EXPECT_FALSE(root.wait_log("rtcm write error", 0)) << root.messages();

    // The caster reads again: every frame arrives whole and in order.
    std::thread rest([&] { EXPECT_TRUE(rtest::write_all(bridge.fd(), unsent.data(), unsent.size())); });
    bytes got;
    const bool all = conn.read_exact(got, frames.size(), 20000);
    rest.join();
    ASSERT_TRUE(all) << got.size() << " of " << frames.size();
    EXPECT_TRUE(got == frames);
    EXPECT_TRUE(conn.read_some(200).empty());
}

TEST_F(NtripProgram, EachGgaModelReachesTheCasterFromItsOwnSource)
{
    if (::access("/usr/bin/str2str", X_OK) != 0) GTEST_SKIP() << "rtklib's str2str is not installed";
    const struct {
        const char* model;
        const char* source;
    } cases[] = {{"0", "the receiver"}, {"1", "the bridge"}, {"3", "the report server"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        root.write_file("/var/log/messages", "");  // this case's lines only
        rtest::Program caster(root, "/usr/bin/str2str");
        rtest::Conn feed;
        const int caster_port = start_str2str(caster, &feed);
        ASSERT_GT(caster_port, 0);
        client_settings(caster_port, c.model);
        // The receiver (the platform's NMEA text), the report server (TCP)
        // and the bridge each have a GGA of their own; only the model's
        // source may reach the caster.
        const std::string receiver = "$GNGGA,000001.00,0000.00000,N,00000.00000,E,1,08,1.01,1.0,M,1.0,M,,*";
        const std::string model = c.model;
        root.write_file("/tmp/.gps_nmea", (model == "0" ? kRoverGga : receiver + "00") + "\r\n$GPEND\n");
        rtest::TcpListener report;
        root.nvram_set("gps_netproto", "1");
        root.nvram_set("gps_netip", "127.0.0.1");
        root.nvram_set("gps_netport", std::to_string(report.port()));
        root.nvram_set("gps_net", "0");
        rtest::Program daemon(root, rtest::binary_path("gnssd"));
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(root.wait_log("ntripclient mount successfully!", 10000)) << root.messages();
        if (model == "1") {
            // The bridge's helper: one GGA message, the connection closed by gnssd.
            const int fd = sendggamsgtogps(kRoverGga.c_str(), static_cast<int>(kRoverGga.size()));
            ASSERT_GE(fd, 0);
            rtest::Conn bridge(fd);
            EXPECT_TRUE(bridge.closed(5000));
        } else if (model == "3") {
            auto server = report.accept(10000);  // opened for the GGA though reports are off
            ASSERT_TRUE(server.valid());
            ASSERT_TRUE(server.send("junk\r\n" + kRoverGga + "\r\n"));
        }
        // What the client sent the caster comes back on the feed.
        std::string back;
        rtest::poll_until(15000, [&] {
            back += rtest::to_string(feed.read_some(200));
            return back.find(kRoverGga + "\r\n") != std::string::npos;
        });
        EXPECT_NE(back.find(kRoverGga + "\r\n"), std::string::npos) << back << root.messages();
        EXPECT_EQ(back.find("$GNGGA,000001.00"), std::string::npos) << back;
        daemon.stop();
    }
}

}  // namespace
