// The supervision loop on a hand-driven uptime: pass rhythm, requests,
// link choice, restarts and switches, reboot timers, the default route.
#include "redial/redial_testkit.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/platform/process.h"

namespace redial_test {
namespace {

using Supervise = Rig;

TEST_F(Supervise, FullPassEverySixthAndAtOnceAfterARequest)
{
    nvram_set("w1_wan_proto", "disabled");
    nvram_set("w2_wan_proto", "disabled");
    start();
    d.pass_count = 0;
    for (int i = 0; i < 5; ++i) redial_pass(d);
    EXPECT_EQ(g_now, 1005u);  // five short passes, a second each
    EXPECT_EQ(count("startservice_f checksignal"), 0);
    EXPECT_TRUE(root.exists("/tmp/runtm/redial"));
    redial_pass(d);
    EXPECT_EQ(count("startservice_f checksignal"), 1);  // the full pass checked module 1

    nvtmp_set("qtxstopwan1", "1");
    redial_pass(d);  // right after a full pass: a request makes this one full too
    EXPECT_TRUE(logged("QTX restart WAN1."));
    EXPECT_EQ(nvtmp_get("qtxstopwan1"), nullptr);
    EXPECT_EQ(count("stopservice wan1"), 1);
    EXPECT_EQ(count("startservice_f checksignal"), 2);
    struct {
        const char* key;
        const char* line;
        const char* cmd;
    } reqs[] = {{"cronstopwan1", "Time to stop WAN1.", "stopservice wan1"},
                {"cronstopwan2", "Time to stop WAN2.", "stopservice wan2"},
                {"qtxstopwan2", "QTX restart WAN2.", "stopservice wan2"}};
    for (const auto& r : reqs) {
        nvtmp_set(r.key, "1");
        int before = count(r.cmd);
        redial_pass(d);
        EXPECT_TRUE(logged(r.line)) << r.key;
        EXPECT_EQ(nvtmp_get(r.key), nullptr) << r.key;
        EXPECT_EQ(count(r.cmd), before + 1) << r.key;
    }
}

TEST_F(Supervise, FirstUpLinkBecomesCurrent)
{
    wan_up(1, true);
    wan_up(2, true);
    start();
    full();
    EXPECT_TRUE(logged("Link set to WAN1"));
    EXPECT_STREQ(nvtmp_safe_get("cur_wan"), "1");
    EXPECT_STREQ(nvtmp_safe_get("wan_proto"), "lte");
    EXPECT_EQ(count("kill -USR2 1"), 1);
    full();
    EXPECT_EQ(d.current_link, 0);
    EXPECT_EQ(count("startservice_f wan2"), 0);  // WAN2 is not supervised meanwhile
    EXPECT_EQ(d.links[1].restarts, 0);
}

TEST_F(Supervise, DownCurrentLinkIsDroppedAndRestarted)
{
    wan_up(1, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 0);
    wan_up(1, false);
    full();  // restarted; no supervised link is up: the current link is dropped
    EXPECT_EQ(d.links[0].restarts, 1);
    EXPECT_EQ(d.current_link, -1);
    EXPECT_EQ(nvtmp_get("cur_wan"), nullptr);
    EXPECT_TRUE(logged("Connect start check(1)["));
    wan_up(2, true);
    full();  // with none current both links are supervised: WAN2 is up
    EXPECT_EQ(d.current_link, 1);
    EXPECT_TRUE(logged("Link set to WAN2"));
}

TEST_F(Supervise, BothDialledSwitchAfterTheRestartLimit)
{
    nvram_set("mulinkallon", "1");
    nvram_set("w1_connfailsw", "3");
    wan_up(1, true);
    wan_up(2, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 0);
    wan_up(1, false);
    full();  // the first restart comes at once
    EXPECT_EQ(d.links[0].restarts, 1);
    for (int r = 2; r <= 4; ++r) {
        full(5);  // 7 s after the last restart began (it slept 2 s): none
        EXPECT_EQ(d.links[0].restarts, r - 1);
        full(8);  // 15 s
        EXPECT_EQ(d.links[0].restarts, r);
        EXPECT_EQ(d.current_link, 0);
    }
    EXPECT_EQ(count("startservice_f wan1"), 4);
    full(15);  // restarts 4 > 3 and WAN2's last test passed
    EXPECT_TRUE(logged("Link switch from WAN1 to WAN2 (con: 4/kp: 0)"));
    EXPECT_EQ(d.current_link, 1);
    EXPECT_STREQ(nvtmp_safe_get("cur_wan"), "2");
}

TEST_F(Supervise, ZeroFailureLimitNeverCountsAsUp)
{
    nvram_set("w1_kponfailsw", "0");
    nvram_set("w2_wan_proto", "disabled");
    wan_up(1, true);
    start();
    full();
    EXPECT_EQ(d.links[0].restarts, 1);
    EXPECT_EQ(d.current_link, -1);
    full(15);
    EXPECT_EQ(d.links[0].restarts, 2);
    // Never up, so never current: nothing to switch away from.
    EXPECT_EQ(d.current_link, -1);
    EXPECT_FALSE(logged("Link set to WAN1"));
    EXPECT_FALSE(logged("Not found link to switch"));
}

TEST_F(Supervise, FailedKeepOnlineTestsMakeTheLinkDown)
{
    ping_test(1, "10", "198.18.0.9", "usb0");
    nvram_set("w1_kponfailsw", "2");
    wan_up(1, true);
    start();
    full();  // set current
    full();  // first test: fails
    EXPECT_EQ(d.links[0].kpon_state, 1);
    EXPECT_EQ(d.pass_count, 10);  // the next pass is a full one
    ASSERT_FALSE(g_probes.empty());
    EXPECT_EQ(g_probes[0], "ping usb0 198.18.0.9");
    full(5);  // not yet 10 s
    EXPECT_EQ(d.links[0].kpon_state, 1);
    full(6);
    EXPECT_EQ(d.links[0].kpon_state, 2);
    full();
    EXPECT_TRUE(logged("Link switch from WAN1 to WAN2 (con: 0/kp: 2)"));
    g_answers.assign(10, 1);
}

TEST_F(Supervise, AllLinksOfflineWarnsThenReboots)
{
    nvram_set("mullinkfail", "10");
    start();
    full();  // no link up: the all-offline timer starts
    ASSERT_NE(d.alloff_since, 0u);
    unsigned long t0 = d.alloff_since;
    g_now = t0 + 300;
    full(0);
    EXPECT_FALSE(logged("while WANALL is offline"));
    g_now = t0 + 361;
    full(0);
    EXPECT_TRUE(logged("Reboot after 239 seconds while WANALL is offline!"));
    g_now = t0 + 601;
    full(0);
    EXPECT_TRUE(logged("Reboot: WANALL is offline[601]"));
    EXPECT_GE(count("event 1 1 15"), 1);
    full(5);
    EXPECT_GE(count("event 1 1 15"), 2);  // asked again at every full pass
}

TEST_F(Supervise, ReturnToWan1WhenItsTestPasses)
{
    nvram_set("mulinkallon", "1");
    ping_test(1, "10", "198.18.0.9", "usb0");
    nvtmp_set("w1_wan_gw", "198.18.0.1");
    wan_up(1, false);
    wan_up(2, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 1);
    wan_up(1, true);
    g_answers.assign(5, 1);
    full(20);
    EXPECT_TRUE(logged("Link return from WAN2 to WAN1"));
    EXPECT_EQ(d.current_link, 0);
    // The other link was tested through a host route via its own gateway.
    EXPECT_EQ(count("route add -net 198.18.0.9 netmask 255.255.255.255 gw 198.18.0.1 dev usb0"), 1);
    EXPECT_EQ(count("route del -net 198.18.0.9 netmask 255.255.255.255 gw 198.18.0.1 dev usb0"), 1);
}

TEST_F(Supervise, LostDefaultRouteDropsTheLink)
{
    wan_up(1, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 0);
    default_route(false);
    full(30);
    EXPECT_EQ(d.current_link, 0);  // 30 s: not checked yet
    full(5);
    EXPECT_TRUE(logged("Defaultroute lost"));
    EXPECT_EQ(nvtmp_get("cur_wan"), nullptr);
    EXPECT_STREQ(nvtmp_safe_get("wan_proto"), "lte");
    EXPECT_EQ(count("kill -USR2 1"), 2);
}

TEST_F(Supervise, DialDemandOffSupervisesNothing)
{
    nvram_set("dial_demand", "0");
    nvtmp_set("cur_wan", "1");
    start();
    full();
    full();
    EXPECT_EQ(nvtmp_get("cur_wan"), nullptr);
    EXPECT_EQ(count("startservice_f wan1"), 0);
    EXPECT_EQ(count("kill -USR2 1"), 1);
    EXPECT_EQ(times_logged("Dial demand off"), 1);
}

// A missing interface key stops the test before any probe: a probe without
// its interface would leave through the routing table and could report a
// link alive that it never used.
TEST_F(Supervise, MissingInterfaceKeySendsNoProbe)
{
    ping_test(1, "10", "127.0.0.1", nullptr);
    wan_up(1, true);
    start();
    full();  // set current
    g_answers.assign(10, 1);
    full();
    EXPECT_TRUE(logged("kpon param emtpy"));
    EXPECT_TRUE(g_probes.empty());
    EXPECT_EQ(d.links[0].kpon_state, 1);
    nvtmp_set("w1_wan_iface", "usb0");
    nvtmp_set("w1_wan_gw", "10.64.0.1");
    full(11);
    EXPECT_EQ(g_probes.size(), 3u);
    EXPECT_EQ(d.links[0].kpon_state, -1);
    // The current link is tested through the routing table, never through a
    // host route via its gateway.
    for (const auto& c : root.commands()) EXPECT_EQ(c.find("route add"), std::string::npos) << c;
}

// The module of a link: its protocol among the module's two protocol names.
// An unset name reads "" and must not claim a link without a protocol.
TEST_F(Supervise, ModuleOfALink)
{
    start();
    struct Case {
        const char* what;
        const char* proto;
        std::vector<std::pair<const char*, const char*>> words;
        int want;
    } cases[] = {
        {"no protocol, no names", "", {}, 0},
        {"no protocol, module 2 named", "", {{"modem2_w26", "lte2"}}, 0},
        {"first name of module 1", "lte", {{"modem_w26", "lte"}}, 1},
        {"second name of module 1", "lte", {{"modem_w27", "lte"}}, 1},
        {"second name of module 2", "lte", {{"modem2_w27", "lte"}}, 2},
        {"no name matches", "dhcp", {{"modem_w26", "lte"}, {"modem2_w26", "lte2"}}, 0},
    };
    for (const auto& c : cases) {
        for (const char* k : {"modem_w26", "modem_w27", "modem2_w26", "modem2_w27"}) nvram_unset(k);
        for (const auto& [k, v] : c.words) nvram_set(k, v);
        EXPECT_EQ(redial_modem_of(c.proto), c.want) << c.what;
    }
}

// A link without a protocol is supervised like any other, never as a
// module's: module 1 keeps its SIM and power although its SIM fails.
TEST_F(Supervise, LinkWithoutProtocolNeverTouchesAModule)
{
    nvram_unset("w1_wan_proto");
    nvram_set("w2_wan_proto", "disabled");
    nvtmp_set("modem_w21", "1");  // status 1: dial-failure SIM switch enabled
    nvtmp_set("modem_w22", "2");  // SIM 1 in use
    nvram_set("modem_w51", "0");  // no wait
    nvram_set("modem_w52", "1");  // backup mode
    start();
    ASSERT_EQ(d.links[0].modem, 0);
    for (int i = 0; i < 6; ++i) full(16);
    EXPECT_GE(d.links[0].restarts, 5);  // supervised all the same
    EXPECT_FALSE(logged("Transfer to M1"));
    EXPECT_FALSE(logged("Dial SIM Fail"));
    EXPECT_FALSE(logged("SIM FAIL reset"));
    EXPECT_EQ(count("io_set 12 3"), 0);
    EXPECT_EQ(count("io_set 6 0"), 0);
    EXPECT_STREQ(nvtmp_safe_get("modem_w22"), "2");
}


// A "startservice_f" that hangs is left alone for 60 s after the restart
// that started it, then killed and its service stopped; the next restart
// follows at a later full pass.
TEST_F(Supervise, HangingStartserviceIsKilledAfterAMinute)
{
    nvram_set("w2_wan_proto", "disabled");
    start();
    full();
    ASSERT_EQ(d.links[0].restarts, 1);
    unsigned long restarted = d.links[0].last_restart;
    root.write_file("/tmp/hang/startservice_f", "#!/bin/sh\nsleep 300\n", 0755);
    const std::string script = root.path("/tmp/hang/startservice_f");
    pid_t hang = ::fork();
    if (hang == 0) {
        ::execl(script.c_str(), script.c_str(), "wan1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(hang, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_processes("startservice_f wan1") == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(count_processes("startservice_f wan1"), 1);
    g_now = restarted + 59;
    full(0);  // restart due, but the last one still runs: wait
    EXPECT_FALSE(logged("startservice wan1 close"));
    EXPECT_EQ(d.links[0].restarts, 1);
    EXPECT_EQ(count("stopservice wan1"), 1);
    g_now = restarted + 60;
    full(0);
    EXPECT_TRUE(logged("startservice wan1 close"));
    EXPECT_EQ(count("stop_process_string startservice_f startservice_f wan1"), 1);
    EXPECT_EQ(count("stopservice wan1"), 2);
    EXPECT_EQ(d.links[0].restarts, 1);
    int st = 0;
    ASSERT_EQ(::waitpid(hang, &st, 0), hang);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    full(16);
    EXPECT_EQ(d.links[0].restarts, 2);
    EXPECT_EQ(count("startservice_f wan1"), 2);
}

// A link that stays down: warnings from 60% of connfailbt on, then a reboot
// request at every full pass.
TEST_F(Supervise, OfflineLinkWarnsThenReboots)
{
    nvram_set("w1_connfailbt", "1");  // one minute
    nvram_set("w2_wan_proto", "disabled");
    start();
    full();
    unsigned long t0 = d.links[0].offline_since;
    ASSERT_NE(t0, 0u);
    EXPECT_TRUE(logged("Connect start check(1)[" + std::to_string(t0) + "]"));
    g_now = t0 + 36;
    full(0);
    EXPECT_FALSE(logged("while WAN1 is offline"));
    g_now = t0 + 37;
    full(0);
    EXPECT_TRUE(logged("Reboot after 23 seconds while WAN1 is offline!"));
    EXPECT_EQ(count("event 1 1 15"), 0);
    g_now = t0 + 61;
    full(0);
    EXPECT_TRUE(logged("Reboot: WAN1 is offline[61]"));
    EXPECT_EQ(count("event 1 1 15"), 1);
    full(5);
    EXPECT_EQ(count("event 1 1 15"), 2);
    wan_up(1, true);
    full(5);
    EXPECT_TRUE(logged("Connect ok(1)"));
    EXPECT_EQ(d.links[0].offline_since, 0u);
}

// The current link's done key at "1": the up link is made current again.
TEST_F(Supervise, DoneKeySetsTheLinkAgain)
{
    wan_up(1, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 0);
    EXPECT_EQ(count("kill -USR2 1"), 1);
    nvtmp_set("w1_done", "1");
    full();
    EXPECT_TRUE(logged("WAN1 no done"));
    EXPECT_EQ(times_logged("Link set to WAN1"), 2);
    EXPECT_EQ(count("kill -USR2 1"), 2);
    EXPECT_EQ(nvtmp_get("w1_done"), nullptr);
    full();
    EXPECT_EQ(count("kill -USR2 1"), 2);
}

// A link on a present module with status 1 that fails to dial: its own SIM
// timer, the SIM kept within the wait, the other SIM after it.
TEST_F(Supervise, DialFailureSwitchesTheSim)
{
    nvram_set("modem_w26", "lte");  // WAN1 runs on module 1
    nvram_set("w2_wan_proto", "disabled");
    nvtmp_set("modem_w21", "1");
    nvtmp_set("modem_w22", "2");
    nvram_set("modem_w51", "10");
    nvram_set("modem_w52", "1");  // backup
    start();
    ASSERT_EQ(d.links[0].modem, 1);
    auto pass = [&](unsigned long advance) {
        nvtmp_set("modem_w20", "1");  // the SIM-good mark keeps the module's own SIM timer quiet
        full(advance);
    };
    pass(5);
    unsigned long t0 = d.links[0].simfail_since;
    ASSERT_NE(t0, 0u);
    EXPECT_TRUE(logged("Use M1-SIM1 in M-BACKUP!"));
    d.global_simfail[0] = 77;
    pass(16);  // 16 s > 10 s wait
    EXPECT_TRUE(logged("Transfer to M1-SIM2 for BACKUP!"));
    EXPECT_TRUE(logged("(M1)Dial SIM Fail"));
    EXPECT_STREQ(nvtmp_safe_get("modem_w22"), "3");
    EXPECT_EQ(count("io_set 12 3"), 1);
    EXPECT_GT(d.links[0].simfail_since, t0);
    EXPECT_EQ(d.global_simfail[0], 0u);
    EXPECT_FALSE(logged("SIM FAIL reset"));
}

// Keep-online tests of a link on a module: every kponivl seconds while the
// module's status is 1, at every full pass otherwise.
TEST_F(Supervise, ModuleStatusDecidesTheTestRhythm)
{
    struct Case {
        const char* status;
        size_t probes_after_three_passes;
    } cases[] = {{"1", 3}, {"0", 9}, {"", 9}};
    for (const auto& c : cases) {
        redial_daemon fresh;
        d = fresh;
        nvram_set("modem_w26", "lte");
        nvram_set("w2_wan_proto", "disabled");
        ping_test(1, "100", "198.18.0.9", "usb0");
        nvtmp_set("modem_w21", c.status);
        nvram_set("modem_w51", "1000");  // no SIM move meanwhile
        wan_up(1, true);
        start();
        full();  // set current
        g_probes.clear();
        g_answers.assign(30, 1);
        for (int i = 0; i < 3; ++i) full(5);
        EXPECT_EQ(g_probes.size(), c.probes_after_three_passes) << "status '" << c.status << "'";
    }
}

// Both links dialled: the switch needs the other link's last test passed.
TEST_F(Supervise, BothDialledNoSwitchToAnUntestedLink)
{
    nvram_set("mulinkallon", "1");
    nvram_set("w1_connfailsw", "0");
    ping_test(2, "1", "198.18.0.9", "eth1");
    wan_up(1, true);
    wan_up(2, true);
    start();
    full();
    ASSERT_EQ(d.current_link, 0);
    wan_up(1, false);
    full();  // WAN1 restarted; WAN2's tests fail
    EXPECT_GE(d.links[1].kpon_state, 1);
    full();  // restarts 1 > 0: switch check, WAN2 does not qualify
    EXPECT_TRUE(logged("Not found link to switch"));
    EXPECT_EQ(d.current_link, 0);
    EXPECT_FALSE(logged("Link switch from"));
}

// A link left out of the per-link step has its counters cleared, whatever
// the reason it is left out.
TEST_F(Supervise, SkippedLinkHasItsCountersCleared)
{
    struct Case {
        const char* what;
        const char* w2_proto;
        const char* dial_demand;
    } cases[] = {
        {"not current, links not both dialled", "dhcp", "1"},
        {"disabled", "disabled", "1"},
        {"dial demand off", "dhcp", "0"},
    };
    for (const auto& c : cases) {
        redial_daemon fresh;
        d = fresh;
        nvram_set("w2_wan_proto", c.w2_proto);
        nvram_set("dial_demand", c.dial_demand);
        wan_up(1, true);
        start();
        d.current_link = 0;
        d.current_since = g_now;
        wan_link_entry& l = d.links[1];
        l.kpon_state = 2;
        l.restarts = 3;
        l.offline_since = 500;
        l.simfail_since = 400;
        full();
        EXPECT_EQ(l.kpon_state, 0) << c.what;
        EXPECT_EQ(l.restarts, 0) << c.what;
        EXPECT_EQ(l.offline_since, 0u) << c.what;
        EXPECT_EQ(l.simfail_since, 0u) << c.what;
    }
}

// The VPN down timers are cleared while the current WAN is down; the IPsec
// reboot timer keeps running.
TEST_F(Supervise, WanDownClearsTheVpnDownTimers)
{
    wan_up(1, true);
    start();
    full();
    d.pptp_down_since = 100;
    d.l2tp_down_since = 200;
    d.ipsec_down_since = 300;
    d.ipsec_reboot_since = 400;
    root.set_wan_up(false);
    full();
    EXPECT_EQ(d.pptp_down_since, 0u);
    EXPECT_EQ(d.l2tp_down_since, 0u);
    EXPECT_EQ(d.ipsec_down_since, 0u);
    EXPECT_EQ(d.ipsec_reboot_since, 400u);
}

}  // namespace
}  // namespace redial_test
