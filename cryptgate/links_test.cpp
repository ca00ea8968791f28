// Sending one frame up to every station: which slots get it, and a failed
// slot whose session owns the frame buffer (run under the sanitizer build,
// a use of the freed session aborts the test).
#include "cryptgate/links.h"

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "cryptgate/hp.h"
#include "cryptgate/pkt.h"
#include "cryptgate/session_ops.h"
#include "tests/support/harness.h"

#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <vector>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using rtest::bytes;

// The terminal's S frame and how it goes up: type 0, plain, no items.
const bytes kSFrame = {0x68, 0x04, 0x01, 0x00, 0x02, 0x00};
const bytes kSFrameUp = {0xEB, 0x00, 0x0C, 0xEB, 0x00, 0x00, 0x00, 0x06, 0x68,
                         0x04, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x75, 0xD7};

class Uplink : public ::testing::Test {
protected:
    void SetUp() override
    {
        nvram_set("syslog_pri_ur", "7");
        log_open("ENC");
        enc_iec_cfg();
        enc_side_clear(&enc_up);
        enc_up.mode = 2;
        enc_up.sess_ops = &enc_up_sess_ops;
        enc_status_file_forget();  // a fresh root has no status file
        for (int i = 0; i < ENC_LINKS; ++i) peers[i] = -1;
    }
    void TearDown() override
    {
        enc_link_close_all(&enc_up);
        for (int fd : peers)
            if (fd >= 0) ::close(fd);
        enc_side_clear(&enc_up);
        clock_manual(false);
    }
    // Slot i connected to a local socket pair, its session in state.
    enc_link& connect(int i, int state, uint8_t peer_obj = 0)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        enc_link& l = enc_up.links[i];
        l.enabled = 1;
        l.number = i + 1;
        l.fd = sv[0];
        l.connecting_fd = -1;
        l.ops = &enc_tcp_accept_ops;
        l.tx_hook = enc_link_tx;
        l.close_hook = enc_link_close_hook;
        peers[i] = sv[1];
        EXPECT_EQ(enc_session_alloc(&l), 0);
        l.session->state = state;
        l.session->peer_obj = peer_obj;
        return l;
    }
    bytes received(int i) { return rtest::drain(peers[i]); }
    // The terminal sends an S frame; it goes up for the session of slot i.
    int terminal_sends(int i)
    {
        static enc_buf rx;
        enc_buf_reset(&rx);
        std::memcpy(rx.data.data(), kSFrame.data(), kSFrame.size());
        rx.write = static_cast<int>(kSFrame.size());
        return enc_dev_to_sta(enc_up.links[i].session, &rx);
    }

    // One pass of the loop over the uplink: select, service, timers.
    void pass()
    {
        struct timeval t = {0, 20000};
        fd_watch w;
        enc_up_fdset(&t, &w);
        w.wait(&t);
        enc_up_service(&w);
        enc_timers_run();
    }
    // Passes until cond holds (a generous bound; the loop is event-driven).
    bool pass_until(const std::function<bool()>& cond)
    {
        for (int i = 0; i < 500 && !cond(); ++i) pass();
        return cond();
    }
    int connected_slots()
    {
        int n = 0;
        for (auto& l : enc_up.links) n += l.fd >= 0;
        return n;
    }
    // A plain secure frame of type t from a station, through the station handler.
    void station_sends(enc_link& l, const bytes& frame)
    {
        static enc_buf rx;
        enc_buf_reset(&rx);
        std::memcpy(rx.data.data(), frame.data(), frame.size());
        rx.write = static_cast<int>(frame.size());
        enc_sta_rx(&enc_up, &l, &rx);
    }
    ino_t status_inode()
    {
        struct stat st {};
        return ::stat(root.path("/tmp/.enc_st").c_str(), &st) == 0 ? st.st_ino : 0;
    }

    rtest::ScopedRoot root;
    int peers[ENC_LINKS];
};

// EB 00 05 EB 00 00 76 00 00 sum D7: type 0x76, no items (ignored in states 4 and 5).
const bytes kIgnored = {0xEB, 0x00, 0x05, 0xEB, 0x00, 0x00, 0x76, 0x00, 0x00, 0x76, 0xD7};

// Connections that never log in hold the server's five slots only until
// the inactivity limit, counted from the accept; then a station gets in.
TEST_F(Uplink, StrangersHoldASlotOnlyUntilTheIdleLimit)
{
    const int port = rtest::free_tcp_port();
    nvram_set("encup_listen", std::to_string(port).c_str());
    ASSERT_GE(enc_link_server(&enc_up), 0);
    clock_manual(true);
    std::vector<rtest::Conn> idle;
    for (int i = 0; i < ENC_LINKS; ++i) {
        idle.push_back(rtest::tcp_connect(port, 5000));
        ASSERT_TRUE(pass_until([&] { return connected_slots() == i + 1; }));
    }
    // One of them is half-way through a handshake and keeps talking without
    // logging in: that buys no time.
    enc_up.links[2].session->state = ENC_ST_R1;
    for (int k = 0; k < 3; ++k) {
        clock_advance_ms(100000);
        const size_t before = root.messages().size();
        ASSERT_TRUE(idle[2].send(kIgnored));
        ASSERT_TRUE(pass_until([&] { return root.messages().find("In status 1 type 0x76", before) != std::string::npos; }));
    }
    rtest::Conn sixth = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(pass_until([&] { return root.messages().find("Client full refuse") != std::string::npos; }));
    clock_advance_ms(600000 - 300000 - 1);
    pass();
    EXPECT_EQ(connected_slots(), ENC_LINKS);
    clock_advance_ms(1);
    pass();
    EXPECT_EQ(connected_slots(), 0);
    for (auto& c : idle) EXPECT_TRUE(c.closed(5000));
    rtest::Conn station = rtest::tcp_connect(port, 5000);
    ASSERT_TRUE(pass_until([&] { return connected_slots() == 1; }));
    EXPECT_NE(root.messages().find("Login time out"), std::string::npos);
}

// An authenticated station falls back to state 0 after 600 s without a
// frame from it; every frame it sends starts the 600 s again.
TEST_F(Uplink, AuthenticatedStationFallsBackToIdleAfterTheLimit)
{
    clock_manual(true);
    enc_link& l = connect(0, ENC_ST_AUTH);
    station_sends(l, kIgnored);
    clock_advance_ms(599999);
    enc_timers_run();
    EXPECT_EQ(l.session->state, ENC_ST_AUTH);
    station_sends(l, kIgnored);
    clock_advance_ms(599999);
    enc_timers_run();
    EXPECT_EQ(l.session->state, ENC_ST_AUTH);
    clock_advance_ms(1);
    enc_timers_run();
    EXPECT_EQ(l.session->state, ENC_ST_IDLE);
    EXPECT_GE(l.fd, 0);  // a station that had logged in keeps its connection
    EXPECT_NE(root.messages().find("Manage time out"), std::string::npos);
}

// The status file is rewritten when what it shows changes, not for every
// byte or frame a peer sends.
TEST_F(Uplink, StatusFileRewrittenOnlyWhenItChanges)
{
    enc_link& l = connect(0, ENC_ST_AUTH);
    enc_status_file();
    const ino_t first = status_inode();
    ASSERT_NE(first, 0u);
    bytes garbage(1500);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 31 + 7);
    garbage[0] = 0x00;
    station_sends(l, garbage);
    station_sends(l, kIgnored);
    EXPECT_EQ(status_inode(), first);
    EXPECT_NE(root.read_file("/tmp/.enc_st").find(" 4 "), std::string::npos);
    enc_mng_timeout(l.session);  // state 4 -> 0: the file changes
    EXPECT_NE(status_inode(), first);
    EXPECT_NE(root.read_file("/tmp/.enc_st").find(" 0 "), std::string::npos);
}

TEST_F(Uplink, FramesGoUpOnlyToAuthenticatedStations)
{
    const struct {
        int state;
        uint8_t obj;
        bool gets;
    } slots[] = {
        {ENC_ST_IDLE, 0, false},  // connected, never authenticated
        {ENC_ST_R1_2, 0, false},  // half-way through the handshake
        {ENC_ST_AUTH, 0, true},
        {ENC_ST_DATA, 0, true},
        {ENC_ST_TOOL, 1, false},  // a logged-in tool is no station
    };
    for (int i = 0; i < ENC_LINKS; ++i) connect(i, slots[i].state, slots[i].obj);
    ASSERT_EQ(terminal_sends(3), 0);
    for (int i = 0; i < ENC_LINKS; ++i)
        EXPECT_EQ(received(i), slots[i].gets ? kSFrameUp : bytes{}) << "slot " << i + 1;
}

// The link of the session whose frame buffer holds the frame fails; the
// next station still gets the frame, whole, and the failed link is closed.
TEST_F(Uplink, FailedLinkOwningTheFrameIsClosedAfterEveryLinkHadTheFrame)
{
    const struct {
        const char* name;
        void (*fail)(enc_link& l, int& peer);
        const char* line;
    } cases[] = {
        {"station reset its connection",
         [](enc_link&, int& peer) {
             ::close(peer);
             peer = -1;
         },
         "UP(1)(1)write net error 32,-1"},
        {"registration link told it is unregistered",
         [](enc_link& l, int&) {
             l.ops = &enc_hp_ops;
             l.proto = new enc_hp_proto{1, 0, 0};
         },
         ": netsend pro err"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = root.messages().size();
        enc_link& owner = connect(0, ENC_ST_DATA);
        connect(1, ENC_ST_DATA);
        c.fail(owner, peers[0]);
        EXPECT_EQ(terminal_sends(0), 0);
        EXPECT_EQ(received(1), kSFrameUp);
        EXPECT_EQ(owner.fd, -1);
        EXPECT_EQ(owner.session, nullptr);
        const std::string log = root.messages().substr(before);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("UP(1)Disconnected"), std::string::npos) << log;
        TearDown();
        SetUp();
    }
}

// Client links: only the first configured row is enabled; a connect that
// gets no answer within 10 s moves to the next row.
TEST_F(Uplink, ConnectTimeoutFailsOverToTheNextRow)
{
    // A peer that never answers: a listener whose accept queue is full
    // drops further connection requests.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
    const int silent_port = ntohs(sa.sin_port);
    std::vector<rtest::Conn> fillers;
    for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers.emplace_back(c);
    }
    rtest::TcpListener second;
    nvram_set("encup_netmode", "1");
    nvram_set("encup_link",
              ("127.0.0.1," + std::to_string(silent_port) + ";127.0.0.1," + std::to_string(second.port()) + ";").c_str());
    enc_up.mode = 1;
    enc_up.policy = 2;
    enc_link_cfg(&enc_up, "encup_link");
    EXPECT_EQ(enc_up.links[0].enabled, 1);
    EXPECT_EQ(enc_up.links[1].enabled, 0);
    clock_manual(true);
    pass();
    ASSERT_GE(enc_up.links[0].connecting_fd, 0) << root.messages();
    for (int i = 0; i < 9; ++i) {
        clock_advance_ms(1000);
        pass();
    }
    clock_advance_ms(999);
    pass();
    EXPECT_FALSE(second.accept(200).valid());  // the second row waits its turn
    EXPECT_EQ(root.messages().find("Connect timeout"), std::string::npos);
    clock_advance_ms(1);
    pass();
    EXPECT_NE(root.messages().find("UP(1)Connect timeout"), std::string::npos) << root.messages();
    EXPECT_EQ(enc_up.links[0].enabled, 0);
    EXPECT_EQ(enc_up.links[1].enabled, 1);
    ASSERT_TRUE(pass_until([&] { return enc_up.links[1].fd >= 0; })) << root.messages();
    EXPECT_TRUE(second.accept(5000).valid());
    EXPECT_NE(root.messages().find("UP(2)Connected"), std::string::npos);
    ::close(silent);
}

}  // namespace
