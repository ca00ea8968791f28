// The client connection manager driven pass by pass with a hand-driven
// clock: redial cycles, WAN restart requests, reboots, backup switching,
// short links, the link watchdog and the WAN-down rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/nvram.h"
#include "common/platform/wan.h"
#include "core/cache.h"
#include "core/connmgr.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "tests/support/harness.h"

namespace {

// Drives the client connection steps one simulated second at a time and checks what they did. Stub
// transports record each connect attempt with its second, and a stub protocol reports whatever
// state a test sets and counts its starts and stops. A test fills the settings and links of the
// shared instance after SetUp, then moves time through run_until or a stepping lambda. The manual
// clock and now_s must advance together, since the code under test reads the first and the
// expectations are written in the second. Log lines, commands and WAN requests are then compared
// with exact seconds, mostly one step either side of a limit.
int now_s;  // seconds since the test began, moved with the clock
std::vector<std::pair<int, int>> attempts;  // (link number, second)

// Transports whose connects the test controls: one stays in progress
// until the connect time-out, the other connects at once (as UDP does).
int open_pending(dtu_link* l)
{
    // The socket is created but never connected, and pass() normally hands over no write set, so
    // the link stays in connecting_fd until the connect step times it out.
    attempts.emplace_back(l->link_no, now_s);
    l->connecting_fd = socket(AF_INET, SOCK_STREAM, 0);
    return l->connecting_fd;
}
int open_now(dtu_link* l)
{
    // Filling fd directly skips the connecting stage, so the link counts as connected in the same
    // pass that opened it.
    attempts.emplace_back(l->link_no, now_s);
    l->fd = socket(AF_INET, SOCK_DGRAM, 0);
    return l->fd;
}
const dtu_trans_ops pending_trans = {1, open_pending, nullptr, nullptr, nullptr, link_close};
const dtu_trans_ops instant_trans = {0, open_now, nullptr, nullptr, nullptr, link_close};

struct ProtoState {
    int state = PROTO_NA;
    int starts = 0;
    int stops = 0;
};
// Keyed by the link's address. The links live in the instance's fixed array and keep their
// addresses from test to test, so SetUp has to clear the map. Looking up a link not yet seen
// creates an entry with PROTO_NA and zero counts.
std::map<const dtu_link*, ProtoState> protos;
int st_state(dtu_link* l) { return protos[l].state; }
void st_start(dtu_link* l) { protos[l].starts++; }
void st_stop(dtu_link* l) { protos[l].stops++; }
const dtu_proto_ops stub_proto = {st_state, nullptr, st_start, st_stop, nullptr, nullptr, nullptr, nullptr};

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class ConnMgr : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    std::vector<int> wan1_requests, wan2_requests;

    void SetUp() override
    {
        root.nvram_set("syslog_pri_ur", "7");
        root.enter();
        // The clock must be manual before watchdog_time is stamped below; otherwise the watchdog
        // would measure manual time against a real-time start.
        clock_manual(true);
        now_s = 0;
        attempts.clear();
        protos.clear();
        dtu_self().inst = 1;
        dtu_self().conn_mode = 0;
        dtu_self().cfg = dtu_run_cfg{};
        dtu_self().cfg.mode = 1;
        dtu_self().watchdog_time = dtu_time_now();
        for (dtu_link& l : dtu_self().links) {
            l = dtu_link{};
            // -1 means no socket. A zero left here would be a valid descriptor, which TearDown
            // would close.
            l.fd = l.connecting_fd = -1;
            l.txq_last = -1;
        }
        for (dtu_serial& s : dtu_self().serials) {
            memset(&s, 0, sizeof s);
            s.fd = -1;
        }
    }
    void TearDown() override
    {
        for (dtu_link& l : dtu_self().links) {
            if (l.fd >= 0) close(l.fd);
            if (l.connecting_fd >= 0) close(l.connecting_fd);
            l = dtu_link{};
        }
        dtu_cache_free();
        clock_manual(false);
        root.leave();
    }

    // Prepares slot i as link i + 1, so index 0 is link 1 in attempts and log lines. Backup and
    // short-link tests pass active = false, because there the code under test has to switch the
    // link on.
    dtu_link& client(int i, const dtu_trans_ops* trans, bool active = true)
    {
        dtu_link& l = dtu_self().links[i];
        l.link_no = i + 1;
        l.active = active;
        l.allowed = 1;
        l.trans = trans;
        l.proto = &stub_proto;
        snprintf(l.host, sizeof l.host, "127.0.0.1");
        l.server_port = 9;
        return l;
    }

    // One client-mode pass at the current time, then the WAN supervisor's
    // side of the restart request: it honours a request and removes it.
    void pass(const fd_set* writable = nullptr)
    {
        dtu_backup_switch();
        dtu_connect_step(writable);
        dtu_15s_rule();
        for (auto [key, log] : {std::pair{"qtxstopwan1", &wan1_requests}, std::pair{"qtxstopwan2", &wan2_requests}}) {
            if (nvtmp_match(key, "1")) {
                log->push_back(now_s);
                // Removing the request makes each recorded second a new request; left in place,
                // one request would be logged again on every later pass.
                nvtmp_unset(key);
            }
        }
    }
    // Time moves before each pass, so no pass runs at the current second: a test that expects an
    // attempt at second 0 calls pass() itself first. step_ms must be at least 1000, since a
    // smaller step adds 0 to now_s and the loop would not end.
    void run_until(int end_s, int step_ms = 1000)
    {
        while (now_s < end_s) {
            clock_advance_ms(static_cast<uint32_t>(step_ms));
            now_s += step_ms / 1000;
            pass();
        }
    }
    std::vector<int> attempt_times(int link_no = 1)
    {
        std::vector<int> t;
        for (auto [no, s] : attempts)
            if (no == link_no) t.push_back(s);
        return t;
    }
};

TEST_F(ConnMgr, RedialCyclesAndWanRestartRequest)
{
    root.nvram_set("w1_kponm", "7");
    root.nvram_set("w2_kponm", "2");
    dtu_self().cfg.redialtm = 3;
    dtu_self().cfg.redialivl_ms = 10000;
    dtu_self().cfg.redialwait_ms = 60000;
    client(0, &pending_trans);
    pass();
    // The third attempt at 22 opens the long wait. At 82 exactly 60 s have passed, which is not
    // yet more than the limit; 83 restarts the count and 84 connects. Stopping at 200 leaves the
    // ninth attempt, made at 190, enough time to log its time-out, so connects and time-outs both
    // number nine.
    run_until(200);
    // Attempts more than 10 s apart in a cycle; after the third, more than
    // 60 s pass, one pass only restarts the count, the next attempts.
    EXPECT_EQ(attempt_times(), (std::vector<int>{0, 11, 22, 84, 95, 106, 168, 179, 190}));
    // A request comes with the last attempt of each cycle of three, not when the wait after it
    // ends.
    EXPECT_EQ(wan1_requests, (std::vector<int>{22, 106, 190}));
    EXPECT_TRUE(wan2_requests.empty()) << "w2_kponm 2 raises no request";
    EXPECT_EQ(count_of(root.messages(), "(1)Connect timeout"), 9u);
    EXPECT_EQ(count_of(root.messages(), "(1)Connect 127.0.0.1:9(TCP)"), 9u);
}

TEST_F(ConnMgr, NoAttemptsWithZeroAttemptsPerCycle)
{
    root.nvram_set("w1_kponm", "7");
    // The interval and wait stay 0 from SetUp, so no delay can explain the missing attempts; the
    // zero count alone holds them back.
    dtu_self().cfg.redialtm = 0;
    client(0, &pending_trans);
    run_until(120);
    EXPECT_TRUE(attempts.empty());
    EXPECT_TRUE(wan1_requests.empty());
}

TEST_F(ConnMgr, AttemptTotalSendsRebootRequests)
{
    dtu_self().cfg.redialtm = 3;
    // With no interval and no wait an attempt is soon due again, which brings the total up
    // quickly. The loops below go one second at a time so that each stops on the very pass that
    // made the attempt it waits for.
    dtu_self().cfg.redialivl_ms = 0;
    dtu_self().cfg.redialwait_ms = 0;
    dtu_self().cfg.redial_totaltm = 10;
    client(0, &pending_trans);
    const std::string reason = "Reboot: DTU Connect total timeout";
    while (attempts.size() < 10) run_until(now_s + 1, 1000);
    // Ten attempts reach the total of 10 but do not pass it; the eleventh is the first to ask for
    // a reboot. Attempts 11, 12 and 13 then give the three log lines counted at the end.
    EXPECT_EQ(count_of(root.messages(), reason), 0u);
    while (attempts.size() < 11) run_until(now_s + 1, 1000);
    EXPECT_TRUE(root.wait_log(reason, 3000));
    EXPECT_TRUE(root.wait_command("startservice run_rc_shutdown", 3000));
    while (attempts.size() < 13) run_until(now_s + 1, 1000);
    EXPECT_EQ(count_of(root.messages(), reason), 3u) << "every attempt past the total";
}

TEST_F(ConnMgr, LinkUpForMoreThan15sEndsItsCycle)
{
    root.nvram_set("lan_ipaddr", "127.0.0.1");
    // "More than 15 s" in milliseconds: 15000 is not yet, 15001 is.
    struct Case {
        int up_for_ms;
        int count, total;
        bool stamp_zero;
    } cases[] = {{10000, 1, 1, false}, {15000, 1, 1, false}, {15001, 0, 0, true}, {16000, 0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.up_for_ms);
        // Each case starts over by hand, with its own TearDown at the end of the loop body. This
        // puts now_s back to 0, which the absolute times given to run_until below rely on.
        SetUp();
        root.nvram_set("lan_ipaddr", "127.0.0.1");
        rtest::TcpListener centre;
        dtu_self().cfg.redialtm = 3;
        dtu_self().cfg.redialivl_ms = 10000;
        dtu_self().cfg.redialwait_ms = 60000;
        dtu_link& l = client(0, &tcp_client_trans);
        l.server_port = centre.port();
        pass();
        ASSERT_GE(l.connecting_fd, 0);
        fd_set w;
        FD_ZERO(&w);
        FD_SET(l.connecting_fd, &w);
        timeval tv{5, 0};
        // This waits in real time for the kernel to finish the loopback connect, while the manual
        // clock stands still. On return the set holds the ready descriptor, and the next pass
        // takes it as its write set.
        ASSERT_EQ(select(l.connecting_fd + 1, nullptr, &w, nullptr, &tv), 1);
        pass(&w);
        ASSERT_GE(l.fd, 0) << "connect completed through check_open";
        EXPECT_EQ(protos[&l].starts, 1);
        EXPECT_FALSE(tv_is_zero(l.data_time));
        EXPECT_TRUE(root.wait_file("/tmp/.dtu_st", 3000));
        // The link came up at second 0, so the whole seconds of up_for_ms serve directly as the
        // end time. For 15001 the clock runs to 15 s and then 1 ms further, just past the limit;
        // for 15000 the extra step is 0 ms and the final pass repeats at the same time.
        run_until(c.up_for_ms / 1000);
        clock_advance_ms(static_cast<uint32_t>(c.up_for_ms % 1000));
        pass();
        EXPECT_EQ(l.redial_count, c.count);
        EXPECT_EQ(l.redial_total, c.total);
        EXPECT_EQ(tv_is_zero(l.stamp), c.stamp_zero);

        // The link drops: the next attempt continues the cycle, or begins a
        // fresh one at once.
        link_close(&l);
        // The 20 s bound outlasts the 10 s redial interval, so a link that is never redialled
        // fails the check below instead of looping for ever. A continued cycle then counts 1 + 1 =
        // 2, a fresh one 0 + 1 = 1.
        int dropped_at = now_s;
        while (l.connecting_fd < 0 && now_s < dropped_at + 20) run_until(now_s + 1);
        EXPECT_EQ(l.redial_count, c.count + 1);
        TearDown();
    }
}

TEST_F(ConnMgr, BackupAloneTakesTurnsByEachLinksOwnSchedule)
{
    dtu_self().conn_mode = 2;
    dtu_self().cfg.redialtm = 3;
    dtu_self().cfg.redialivl_ms = 10000;
    dtu_self().cfg.redialwait_ms = 60000;
    client(0, &pending_trans, false);
    client(1, &pending_trans, false);
    pass();
    run_until(30);
    // The turn changes every 7 s, sooner than the 10 s interval, which works only because each
    // link measures from its own last attempt: link 1 dials at 0, 14 and 28, link 2 at 7 and 21.
    // One shared schedule would have held link 2 back at 7.
    EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{1, 0}, {2, 7}, {1, 14}, {2, 21}, {1, 28}}));
    EXPECT_TRUE(root.wait_log("Switch backup", 3000));
    EXPECT_TRUE(root.wait_log("Switch main", 3000));
    EXPECT_EQ(dtu_self().links[0].active + dtu_self().links[1].active, 1) << "one link at a time";
}

TEST_F(ConnMgr, BackupWithAutomaticReturnClosesBackupOnceMainRegisters)
{
    dtu_self().conn_mode = 2;
    dtu_self().cfg.conn_rtnmain = 1;
    dtu_self().cfg.redialtm = 3;
    dtu_link& m = client(0, &instant_trans, false);
    dtu_link& b = client(1, &instant_trans, false);
    protos[&m].state = PROTO_UNREG;
    protos[&b].state = PROTO_REG;
    pass();
    run_until(5);
    EXPECT_TRUE(m.active && b.active) << "both run while the main is unregistered";
    EXPECT_GE(m.fd, 0);
    EXPECT_GE(b.fd, 0);

    protos[&m].state = PROTO_REG;
    // A single pass after the main registers is enough to close the backup.
    run_until(6);
    EXPECT_FALSE(b.active);
    EXPECT_EQ(b.fd, -1);
    EXPECT_EQ(protos[&b].stops, 0) << "the backup's protocol keeps its record";
    EXPECT_TRUE(root.wait_log("Return main. Close backup.", 3000));
    run_until(20);
    EXPECT_FALSE(b.active);
    EXPECT_EQ(attempt_times(2).size(), 1u);
}

TEST_F(ConnMgr, ShortLinkConnectsOnDataAndClosesWhenIdle)
{
    ASSERT_EQ(dtu_cache_alloc(), 0);
    dtu_self().cfg.short_link_mode = 1;
    dtu_self().cfg.short_link_tmot_ms = 60000;
    dtu_self().cfg.redialtm = 3;
    dtu_link& l = client(0, &instant_trans, false);
    // Neither active nor allowed is set, so the first connect can only come from the short-link
    // step noticing the waiting serial bytes.
    l.allowed = 0;
    dtu_serial& s = dtu_self().serials[0];
    s.fd = open("/dev/null", O_RDWR);
    s.rxlen = 5;  // serial bytes wait for the network

    // The short-link step runs before the connect step, so a link it wakes is dialled within the
    // same second; the check after the first step(1) depends on this order.
    auto step = [&](int seconds) {
        for (int i = 0; i < seconds; i++) {
            clock_advance_ms(1000);
            now_s++;
            dtu_short_link_step();
            pass();
        }
    };
    step(1);
    EXPECT_TRUE(l.active);
    EXPECT_GE(l.fd, 0);
    s.rxlen = 0;
    // The last data was seen at second 1, so this ends with 36 s idle, exactly 60 % of the 60 s
    // limit and not yet over it. One second later the notice gives the time left, 60 - 37 = 23.
    step(36);
    EXPECT_EQ(count_of(root.messages(), "while serial and net no data!"), 0u);
    step(1);  // idle 37 s: more than 60 % of the limit
    EXPECT_TRUE(root.wait_log("(1)Disconnect after 23 seconds while serial and net no data!", 3000));
    step(23);  // idle 60 s: not more than the limit yet
    EXPECT_TRUE(l.active);
    step(1);
    EXPECT_TRUE(root.wait_log("(1)serial and net no data, disconnect", 3000));
    EXPECT_FALSE(l.active);
    EXPECT_FALSE(l.allowed);
    EXPECT_EQ(l.fd, -1);
    EXPECT_EQ(protos[&l].stops, 1);
    step(30);
    EXPECT_EQ(attempts.size(), 1u) << "no redial while no data waits";

    // Data in the cache brings the link back.
    uint8_t b = 1;
    dtu_cache_append(&b, 1);
    step(1);
    EXPECT_TRUE(l.active);
    EXPECT_EQ(attempts.size(), 2u);

    // A link that drops while no data waits is not redialled.
    dtu_self().cache.head = dtu_self().cache.tail;
    step(1);
    // Closing the socket directly leaves the link active, as when a connection is lost, so the
    // short-link step has to switch it off before it is redialled.
    link_close(&l);
    step(5);
    EXPECT_FALSE(l.active);
    EXPECT_EQ(attempts.size(), 2u);
    // TearDown closes link sockets only, so the test closes the descriptor it lent to the serial
    // port.
    close(s.fd);
    s.fd = -1;
}

TEST_F(ConnMgr, WatchdogRebootsEveryPassPastTheLimitWhileWanIsUp)
{
    dtu_self().cfg.cli_tmot_ms = 300000;
    dtu_self().cfg.redialtm = 3;
    dtu_link& l = client(0, &instant_trans);
    // The link connects at once but stays unregistered, and an open socket alone does not hold the
    // watchdog off.
    protos[&l].state = PROTO_UNREG;
    const std::string reason = "Reboot: DTU Connect timeout";
    auto steps = [&](int n) {
        for (int i = 0; i < n; i++) {
            clock_advance_ms(1000);
            now_s++;
            pass();
            dtu_watchdog_step();
        }
    };
    // The watchdog time was stamped at second 0, so second 300 equals the limit without passing
    // it. Seconds 301 to 305 then each log one reboot.
    steps(300);
    EXPECT_EQ(count_of(root.messages(), reason), 0u);
    steps(5);
    EXPECT_EQ(count_of(root.messages(), reason), 5u);

    // While the WAN is down the watchdog time follows the clock.
    root.nvram_set("dtu_check_link_mode", "1");
    root.set_wan_up(false);
    dtu_self().cfg.server_type = 11;  // keep the link as it is
    // These 400 s are longer than the 300 s limit, so a watchdog time that stood still would go on
    // logging reboots throughout.
    steps(400);
    // The pass that first sees the WAN down still measures the old time.
    EXPECT_EQ(count_of(root.messages(), reason), 6u);
    EXPECT_FALSE(dtu_self().wan_passed);
}

// Short links idle between bursts of serial data: with no link wanted,
// the watchdog has nothing to wait for, however long the quiet lasts.
TEST_F(ConnMgr, WatchdogWaitsForNothingWhileNoLinkIsActive)
{
    ASSERT_EQ(dtu_cache_alloc(), 0);
    dtu_self().cfg.short_link_mode = 1;
    dtu_self().cfg.short_link_tmot_ms = 60000;
    dtu_self().cfg.cli_tmot_ms = 300000;
    dtu_self().cfg.redialtm = 3;
    dtu_link& l = client(0, &instant_trans, false);
    l.allowed = 0;
    dtu_serial& s = dtu_self().serials[0];
    s.fd = open("/dev/null", O_RDWR);
    // The serial port is open but holds no bytes and the cache is empty, so no link is ever
    // wanted, although the 400 s exceed the 300 s watchdog limit.
    for (int i = 0; i < 400; i++) {
        clock_advance_ms(1000);
        now_s++;
        dtu_short_link_step();
        pass();
        dtu_watchdog_step();
    }
    EXPECT_FALSE(l.active);
    EXPECT_TRUE(attempts.empty());
    EXPECT_EQ(count_of(root.messages(), "Reboot: DTU Connect timeout"), 0u);
    close(s.fd);
    s.fd = -1;
}

TEST_F(ConnMgr, WanDownClosesLinksButNotTheUdpServerSlots)
{
    root.nvram_set("dtu_check_link_mode", "1");
    for (int type : {5, 11}) {
        SCOPED_TRACE(type);
        SetUp();
        root.nvram_set("dtu_check_link_mode", "1");
        root.set_wan_up(true);
        // SetUp leaves the mode at 1 for both types, so the exemption tested here follows
        // server_type alone.
        dtu_self().cfg.server_type = type;
        dtu_self().cfg.redialtm = 3;
        // One link is kept connecting and the other connected, so that the WAN-down rule meets
        // both kinds of socket.
        dtu_link& a = client(0, &pending_trans);
        dtu_link& b = client(1, &instant_trans);
        pass();
        ASSERT_GE(a.connecting_fd, 0);
        ASSERT_GE(b.fd, 0);
        belled_not(0);  // only changes are recorded
        dtu_watchdog_step();
        EXPECT_TRUE(root.wait_command("belled_not 8", 3000));
        // Setting the notice back to 0 means a further notice 8 would be a change and so be
        // recorded; otherwise the unchanged command count below would prove nothing.
        belled_not(0);
        size_t leds = root.commands().size();
        // Only text logged after this point is searched, so WANdown lines from the type 5 round
        // cannot count against type 11.
        size_t log_before = root.messages().size();

        root.set_wan_up(false);
        dtu_watchdog_step();
        EXPECT_TRUE(a.active && b.active);
        EXPECT_EQ(root.commands().size(), leds) << "no LED notice while the WAN is down";
        if (type == 11) {
            EXPECT_GE(a.connecting_fd, 0);
            EXPECT_GE(b.fd, 0);
            EXPECT_EQ(count_of(root.messages().substr(log_before), "WANdown"), 0u);
        } else {
            EXPECT_EQ(a.connecting_fd, -1);
            EXPECT_EQ(b.fd, -1);
            EXPECT_EQ(protos[&b].stops, 1);
            EXPECT_TRUE(root.wait_log("(1)Disconnected open WANdown", 3000));
            EXPECT_TRUE(root.wait_log("(2)Disconnected sock WANdown", 3000));
            // No attempt while the WAN is down; the links come back after.
            size_t before = attempts.size();
            // run_until does not call the watchdog step, so both the pause and the later return of
            // the links come from the connect step.
            run_until(now_s + 5);
            EXPECT_EQ(attempts.size(), before);
            root.set_wan_up(true);
            run_until(now_s + 11);
            EXPECT_GE(b.fd, 0);
        }
        TearDown();
    }
}

}  // namespace
