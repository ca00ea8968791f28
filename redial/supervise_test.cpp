// The supervision loop on a hand-driven uptime: pass rhythm, requests,
// link choice, restarts and switches, reboot timers, the default route.
#include "redial/redial_testkit.h"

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
    EXPECT_TRUE(logged("Not found link to switch") || d.current_link == -1);
}

TEST_F(Supervise, FailedKeepOnlineTestsMakeTheLinkDown)
{
    nvram_set("w1_kponm", "2");
    nvram_set("w1_kponivl", "10");
    nvram_set("w1_kponfailsw", "2");
    nvram_set("w1_kponfst", "198.18.0.9");
    nvram_set("w1_kponsec", "");
    nvtmp_set("w1_wan_iface", "usb0");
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
    nvram_set("w1_kponm", "2");
    nvram_set("w1_kponivl", "10");
    nvram_set("w1_kponfst", "198.18.0.9");
    nvram_set("w1_kponsec", "");
    nvtmp_set("w1_wan_iface", "usb0");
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
    nvram_set("w1_kponm", "2");
    nvram_set("w1_kponivl", "10");
    nvram_set("w1_kponfst", "127.0.0.1");
    nvram_set("w1_kponsec", "");
    wan_up(1, true);
    start();
    full();  // set current
    g_answers.assign(10, 1);
    full();
    EXPECT_TRUE(logged("kpon param emtpy"));
    EXPECT_TRUE(g_probes.empty());
    EXPECT_EQ(d.links[0].kpon_state, 1);
    nvtmp_set("w1_wan_iface", "usb0");
    full(11);
    EXPECT_EQ(g_probes.size(), 3u);
    EXPECT_EQ(d.links[0].kpon_state, -1);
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

}  // namespace
}  // namespace redial_test
