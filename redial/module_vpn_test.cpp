// Keep-online tests, module and SIM supervision and VPN supervision on the
// hand-driven uptime.
#include "redial/redial_testkit.h"

#include <cerrno>
#include <sys/wait.h>

namespace redial_test {
namespace {

using KeepOnline = Rig;
using Module = Rig;
class Vpn : public Rig {
protected:
    // IPsec up (state 19) with the gateway ping on at every pass.
    void ipsec_up_with_ping(const char* detectimes)
    {
        nvram_set("ipsec_conns", "c1,1,tunnel,client,a,b,c,d,10.1.2.0/24,e,f");
        nvtmp_set("ipsec_link", "1");
        nvram_set("ipsec_detectlink", "1");
        // Failures in a row before the target is marked invalid or IPsec is restarted; which of
        // the two depends on whether the target has answered before.
        nvram_set("ipsec_detectimes", detectimes);
        nvram_set("ipsec_detectinval", "0");
        root.write_file("/tmp/ipsec/c1/x.ipsec.status", "19\n");
    }
};

// A host is decided by majority: of five tries, three successes pass it and three failures fail
// it, and trying stops as soon as either is reached. The probe lists therefore check the number of
// tries as well as the result.
TEST_F(KeepOnline, Table)
{
    start();
    struct Case {
        const char* what;
        int mode;
        const char* h1;
        const char* h2;
        std::vector<int> answers;
        int want;
        std::vector<std::string> probes;
    } cases[] = {
        {"three of five pass", 2, "198.18.0.9", "", {1, 0, 1, 0, 1}, 1,
         {"ping usb0 198.18.0.9", "ping usb0 198.18.0.9", "ping usb0 198.18.0.9", "ping usb0 198.18.0.9",
          "ping usb0 198.18.0.9"}},
        {"first two of five only", 2, "198.18.0.9", "", {1, 1, 0, 0, 0}, 0,
         {"ping usb0 198.18.0.9", "ping usb0 198.18.0.9", "ping usb0 198.18.0.9", "ping usb0 198.18.0.9",
          "ping usb0 198.18.0.9"}},
        {"host 1 passes, host 2 never tried", 6, "198.18.0.9", "198.18.0.10", {1, 1, 1}, 1,
         {"tracert usb0 198.18.0.9", "tracert usb0 198.18.0.9", "tracert usb0 198.18.0.9"}},
        {"host 1 unknown, host 2 passes", 2, "no.such.host.invalid", "198.18.0.10", {1, 1, 1}, 1,
         {"ping usb0 198.18.0.10", "ping usb0 198.18.0.10", "ping usb0 198.18.0.10"}},
        {"both empty", 2, "", "", {}, 1, {}},
        {"mode without probes", 1, "198.18.0.9", "", {}, 0, {}},
        {"host 1 fails, host 2 empty", 2, "198.18.0.9", "", {0, 0, 0}, 0,
         {"ping usb0 198.18.0.9", "ping usb0 198.18.0.9", "ping usb0 198.18.0.9"}},
    };
    for (const auto& c : cases) {
        // Both are globals shared by the rows, so probes or unused answers of one row would leak
        // into the next.
        g_probes.clear();
        g_answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_EQ(keeponline_ok(d, c.mode, "usb0", nullptr, c.h1, c.h2, 5), c.want) << c.what;
        EXPECT_EQ(g_probes, c.probes) << c.what;
    }
    // {1,0,1,0,1} reaches its third success on the fifth try; {1,1,0,0,0} reaches its third
    // failure there, despite the two early successes.
    EXPECT_TRUE(logged("Kpon:usb0 198.18.0.9[198.18.0.9] success(s:3/5)"));
    EXPECT_TRUE(logged("Kpon:usb0 198.18.0.9[198.18.0.9] fail(f:3/5)"));
    EXPECT_TRUE(logged("unknown host0 [no.such.host.invalid]"));
    EXPECT_EQ(times_logged("host0 empty"), 1);
    // A null first host is a parameter error and returns 0, unlike the empty string, which
    // together with an empty second host returns 1.
    EXPECT_EQ(keeponline_ok(d, 2, "usb0", nullptr, nullptr, "", 5), 0);
    EXPECT_TRUE(logged("kpon param emtpy"));

    // Mode 7: the bridge's client mode is the test.
    g_probes.clear();
    nvram_set("dtu_mode", "1");
    nvram_set("dtu_clientmode", "1,id,4,198.18.0.1,9000;");
    nvram_set("dtu_cli_tmot", "30");
    EXPECT_EQ(keeponline_ok(d, 7, "usb0", nullptr, "198.18.0.9", "", 5), 1);
    EXPECT_TRUE(g_probes.empty());
    // With dtu_mode 2 the same mode 7 pings the host after all, and three answers in a row settle
    // it after three probes.
    nvram_set("dtu_mode", "2");
    g_answers.assign({1, 1, 1});
    EXPECT_EQ(keeponline_ok(d, 7, "usb0", nullptr, "198.18.0.9", "", 5), 1);
    EXPECT_EQ(g_probes.size(), 3u);
}

// Walks one undetected spell along the uptime: repower at once, repower again after modem_w51
// seconds, a warning, then a reboot after modem_w50 seconds.
TEST_F(Module, UndetectedModuleRepowerWarningsAndReboot)
{
    nvtmp_unset("modem_w6");
    nvram_set("modem_w50", "300");
    nvram_set("modem_w51", "60");
    start();
    g_ctrl.assign(100, -2);
    mo_check(d, 1);
    EXPECT_TRUE(logged("(M1)Repower for undetected"));
    EXPECT_EQ(count("io_set 6 0"), 1);
    // t0 is the start of the spell, not of the last repower: a later repower must leave it alone,
    // or the reboot time would keep moving away.
    unsigned long t0 = d.modulefail[0];
    g_now = t0 + 59;
    mo_check(d, 1);
    EXPECT_EQ(count("io_set 6 0"), 1);  // not before the wait has passed
    g_now = t0 + 61;
    mo_check(d, 1);
    EXPECT_EQ(count("io_set 6 0"), 2);
    // 181 of the 300 seconds have passed, which leaves the 119 in the warning.
    g_now = t0 + 181;
    mo_check(d, 1);
    EXPECT_TRUE(logged("(M1)Reboot after 119 seconds while MO undetected!"));
    g_now = t0 + 301;
    mo_check(d, 1);
    EXPECT_TRUE(logged("Reboot: (M1)Undetected"));
    // Detected again: the sequence ends.
    g_ctrl.assign({0});
    mo_check(d, 1);
    EXPECT_EQ(d.modulefail[0], 0u);
}

// A module that answers -1 is polled again within the same check. After 60 waits the check stops
// waiting and treats the module as undetected, so a driver that hangs cannot hold the daemon for
// good.
TEST_F(Module, DriverStillLoading)
{
    nvtmp_unset("modem_w6");
    start();
    g_ctrl.assign(61, -1);
    mo_check(d, 1);
    EXPECT_EQ(times_logged("(M1)Wating for loading..."), 60);
    EXPECT_TRUE(logged("(M1)Repower for undetected"));
}

// modem_w22 holds the SIM in use, 2 for SIM1 and 3 for SIM2. The return value is the state chosen,
// or 0 when nothing was done. In single mode a move to the SIM named by modem_w53 happens at once;
// the other cases wait modem_w51 seconds first.
TEST_F(Module, SimSwitchRules)
{
    nvram_set("modem_w26", "lte");
    nvram_set("modem_w51", "60");
    start();
    struct Case {
        const char* what;
        const char* state;
        const char* mode;
        const char* sel;
        // Seconds since the failure began. With modem_w51 at 60, a value of 60 is still within the
        // wait and 61 is past it.
        unsigned long elapsed;
        int want;
        const char* line;
        const char* state_after;
    } cases[] = {
        {"single, other SIM selected: at once", "2", "0", "2", 0, 3, "Transfer to M1-SIM2 for SINGLE!", "3"},
        {"single, SIM in use, within the wait", "2", "0", "1", 10, 0, nullptr, "2"},
        {"single, SIM in use, after the wait", "2", "0", "1", 61, 2, "Repower MO for M1-SIM1 fail!", "2"},
        {"backup, within the wait", "3", "1", "", 60, 0, nullptr, "3"},
        {"backup, after the wait", "3", "1", "", 61, 2, "Transfer to M1-SIM1 for BACKUP!", "2"},
        {"no SIM state, after the wait", "", "1", "", 61, 2, "Repower MO for M1-SIM1 fail!", ""},
    };
    for (const auto& c : cases) {
        if (*c.state)
            nvtmp_set("modem_w22", c.state);
        else
            nvtmp_unset("modem_w22");
        nvram_set("modem_w52", c.mode);
        nvram_set("modem_w53", c.sel);
        int powered = count("io_set 6 0");
        // The start time is worked out from g_now in every row because a power cycle moves the
        // uptime on.
        EXPECT_EQ(redial_switchsim(d, 1, g_now - c.elapsed, 1), c.want) << c.what;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.what;
        }
        EXPECT_STREQ(nvtmp_safe_get("modem_w22"), c.state_after) << c.what;
        EXPECT_EQ(count("io_set 6 0"), powered + (c.want ? 1 : 0)) << c.what;
    }
    EXPECT_EQ(count("io_set 12 3"), 1);
    EXPECT_TRUE(logged("Use M1-SIM1 in M-SINGLE!"));
    EXPECT_TRUE(logged("Use M1-SIM2 in M-BACKUP!"));
    // No power cycle while an rc action runs; the chosen SIM stays written,
    // and the skip is logged whatever the log level.
    nvram_set("syslog_pri_ur", "0");
    root.set_rc_action(1);
    nvtmp_set("modem_w22", "2");
    nvram_set("modem_w52", "0");
    nvram_set("modem_w53", "2");
    int powered = count("io_set 6 0");
    // Same choice as the table's first row, SIM2 selected while SIM1 is in use, so the result is
    // still 3 although the power stays on.
    EXPECT_EQ(redial_switchsim(d, 1, g_now, 0), 3);
    EXPECT_EQ(count("io_set 6 0"), powered);
    EXPECT_STREQ(nvtmp_safe_get("modem_w22"), "3");
    EXPECT_TRUE(logged("Action nothing to do..."));
}

// pptpd_client_rebootivl counts minutes: 5 gives 300 seconds, and the reboot comes when more than
// that has passed, at 301 and not at 300.
TEST_F(Vpn, PptpRebootAfterItsTime)
{
    nvram_set("pptpd_client_enable", "1");
    nvram_set("pptpd_client_rebootivl", "5");
    start();
    redial_vpn(d);
    unsigned long t0 = d.pptp_down_since;
    ASSERT_NE(t0, 0u);
    g_now = t0 + 300;
    redial_vpn(d);
    EXPECT_EQ(count("event 1 1 15"), 0);
    g_now = t0 + 301;
    redial_vpn(d);
    EXPECT_TRUE(logged("Reboot: pptp disconnected"));
    root.write_file("/tmp/pptpdcl_connected", "");
    redial_vpn(d);
    EXPECT_EQ(d.pptp_down_since, 0u);
}

// No answers are queued, so the pings fail. The third failure in a row restarts the client and
// sets the count back to 0.
TEST_F(Vpn, L2tpPingRestartsTheClient)
{
    nvram_set("l2tp_client_enable", "1");
    nvram_set("l2tp_client_keepip", "10.8.0.1");
    nvram_set("l2tp_client_keepfail", "3");
    nvram_set("l2tp_client_keepivl", "30");
    root.write_file("/tmp/l2tpcl_connected", "x ppp0 y z\n");
    start();
    // Pings fall at 0, 31 and 62 seconds; the passes at 20 and 51 lie within the 30 second
    // interval. The loop ends right after the third ping, the one that causes the restart.
    for (int i = 0; i < 3; ++i) {
        redial_vpn(d);
        if (i == 2) break;
        g_now += 20;
        redial_vpn(d);  // within the interval: no ping
        g_now += 11;
    }
    EXPECT_EQ(g_probes.size(), 3u);
    EXPECT_EQ(g_probes[0], "ping ppp0 10.8.0.1");
    EXPECT_TRUE(logged("l2tp client ping 10.8.0.1 fail, restart l2tp"));
    EXPECT_EQ(count("startservice_f vpn_l2tpclient"), 1);
    EXPECT_EQ(d.l2tp_fails, 0);
    // Three words: no ping, nothing counted.
    root.write_file("/tmp/l2tpcl_connected", "x ppp0 y\n");
    g_probes.clear();
    redial_vpn(d);
    EXPECT_TRUE(g_probes.empty());
}

// A target that has not answered once is marked invalid after ipsec_detectimes failures, and
// pinging stops without an IPsec restart. The second half follows a connection that does not come
// up.
TEST_F(Vpn, IpsecGatewayPingAndSetupCycle)
{
    ipsec_up_with_ping("2");
    start();
    redial_vpn(d);
    g_now += 1;
    redial_vpn(d);
    ASSERT_EQ(g_probes.size(), 2u);
    EXPECT_EQ(g_probes[0], "ping ipsec0 10.1.2.1");
    EXPECT_TRUE(d.ipsec_invalid);
    g_now += 1;
    redial_vpn(d);
    EXPECT_TRUE(logged("invalid gateway"));
    EXPECT_EQ(g_probes.size(), 2u);
    EXPECT_EQ(count("startservice_f ipsec"), 0);

    // Never established: stopped after ipsec_tmout, started after the wait.
    nvram_set("ipsec_tmout", "60");
    // This wait counts on top of ipsec_tmout: the stop is due after 60 seconds, the start after 60
    // + 30 = 90, hence the checks at 61 and 91.
    nvram_set("ipsec_wait_on", "30");
    nvram_set("ipsec_remode", "0");
    root.write_file("/tmp/ipsec/c1/x.ipsec.status", "3\n");
    redial_vpn(d);
    unsigned long t0 = d.ipsec_down_since;
    g_now = t0 + 61;
    redial_vpn(d);
    EXPECT_TRUE(logged("Check stop ipsec"));
    EXPECT_STREQ(nvtmp_safe_get("chkipsec"), "0");
    g_now = t0 + 91;
    redial_vpn(d);
    EXPECT_TRUE(logged("Check start ipsec"));
    EXPECT_STREQ(nvtmp_safe_get("chkipsec"), "1");
    EXPECT_EQ(count("startservice_f ipsec"), 1);
    EXPECT_EQ(d.ipsec_down_since, 0u);

    char buf[20];
    EXPECT_STREQ(ipsec_conns_item("a,b,c,", 2, buf), "c");
    EXPECT_EQ(ipsec_conns_item("a,b,c", 2, buf), nullptr);  // no comma after the last field
    // The 25-character field is cut to 19 characters, which leaves the last byte of the 20-byte
    // buffer for the terminator.
    EXPECT_STREQ(ipsec_conns_item("a,0123456789012345678901234,c", 1, buf), "0123456789012345678");
}

// The power cycle: the module's own power line, off 3 s, on 3 s.
TEST_F(Module, PowerCycleUsesTheModulesLine)
{
    start();
    struct Case {
        int m;
        const char* present_key;
        const char* off;
        const char* on;
        const char* other_off;
    } cases[] = {{1, "modem_w6", "io_set 6 0", "io_set 6 1", "io_set 7 0"},
                 {2, "modem2_w6", "io_set 7 0", "io_set 7 1", "io_set 6 0"}};
    for (const auto& c : cases) {
        nvtmp_set(c.present_key, "1");
        unsigned long t = g_now;
        reset_wirmo(d, c.m);
        EXPECT_EQ(count(c.off), 1) << c.m;
        EXPECT_EQ(count(c.on), 1) << c.m;
        EXPECT_EQ(count(c.other_off), 0) << c.m;
        EXPECT_EQ(nvtmp_get(c.present_key), nullptr) << c.m;
        // The waits run on the hand-driven uptime, so the 3 + 3 seconds show up in g_now.
        EXPECT_EQ(g_now, t + 6) << c.m;
        std::vector<std::string> cmds = root.commands();
        // Emptied for the next row: the first row's "io_set 6 0" would otherwise count as the
        // second row's other_off.
        root.write_file("/var/log/commands", "");
        // The full list also fixes the order: the signal check is stopped and the drivers are
        // removed before the power goes off.
        EXPECT_EQ(cmds, (std::vector<std::string>{"stopservice checksignal", "rmmod option", "rmmod usb_wwan", c.off,
                                                  c.on}))
            << c.m;
    }
}

// A module whose SIM keeps failing: after the wait the SIM moves, the
// module's status word goes and both links' dial-failure timers restart.
TEST_F(Module, SimFailResetClearsTheStatusWord)
{
    nvram_set("modem_w26", "lte");
    nvram_set("modem_w51", "10");
    nvram_set("modem_w52", "1");
    nvtmp_set("modem_w21", "1");
    nvtmp_set("modem_w22", "3");
    start();
    d.links[0].simfail_since = 900;
    d.links[1].simfail_since = 901;
    mo_check(d, 1);
    unsigned long t0 = d.global_simfail[0];
    // The first failing check starts the timer; the SIM moves when more than modem_w51 = 10
    // seconds have passed, at 11 and not at 10.
    ASSERT_EQ(t0, g_now);
    g_now += 10;
    mo_check(d, 1);
    EXPECT_FALSE(logged("SIM FAIL reset"));  // within the wait
    g_now += 1;
    mo_check(d, 1);
    EXPECT_TRUE(logged("Transfer to M1-SIM1 for BACKUP!"));
    EXPECT_TRUE(logged("(M1)SIM FAIL reset"));
    EXPECT_EQ(nvtmp_get("modem_w21"), nullptr);
    EXPECT_STREQ(nvtmp_safe_get("modem_w22"), "2");
    // The module's timer starts over at the current uptime rather than going to 0, so the SIM now
    // in use gets a full wait of its own.
    EXPECT_EQ(d.global_simfail[0], g_now);
    EXPECT_EQ(d.links[0].simfail_since, 0u);
    EXPECT_EQ(d.links[1].simfail_since, 0u);
    // The SIM-good mark clears the timer and is taken away.
    nvtmp_set("modem_w6", "1");
    nvtmp_set("modem_w20", "1");
    mo_check(d, 1);
    EXPECT_EQ(d.global_simfail[0], 0u);
    EXPECT_EQ(nvtmp_get("modem_w20"), nullptr);
}

// A validated ping target that stops answering restarts IPsec after
// ipsec_detectimes failures in a row; an answer in between starts the count
// again.
TEST_F(Vpn, IpsecPingFailuresRestartIpsec)
{
    ipsec_up_with_ping("2");
    nvram_set("ipsec_detectip", "10.1.2.77");
    root.write_file("/tmp/ipsec/c1/x.ipsec.status", "20\n");
    start();
    // One failure, an answer that validates the target, then two failures that reach
    // ipsec_detectimes on the fourth pass; the last 0 is left over. If the answer did not reset
    // the count, the third pass would already restart IPsec.
    g_answers.assign({0, 1, 0, 0, 0});
    for (int i = 0; i < 4; ++i) {
        redial_vpn(d);
        g_now += 1;
    }
    EXPECT_EQ(g_probes, (std::vector<std::string>(4, "ping ipsec0 10.1.2.77")));
    EXPECT_EQ(times_logged("Ipsec Ping 10.1.2.77 fail"), 1);
    EXPECT_EQ(count("stopservice ipsec"), 1);
    EXPECT_EQ(count("startservice_f ipsec"), 1);
    EXPECT_EQ(d.ipsec_fails, 0);
    EXPECT_FALSE(d.ipsec_invalid);
}

// IPsec that never comes up: with ipsec_remode other than "0" the WANs are
// stopped in place of an IPsec restart; ipsec_failreboot reboots.
TEST_F(Vpn, IpsecDownRemodeAndReboot)
{
    nvram_set("ipsec_conns", "c1,1,tunnel,client,a,b,c,d,10.1.2.0/24,e,f");
    nvtmp_set("ipsec_link", "1");
    nvram_set("ipsec_tmout", "60");
    nvram_set("ipsec_wait_on", "30");
    nvram_set("ipsec_remode", "1");
    nvram_set("ipsec_failreboot", "2");
    start();
    redial_vpn(d);
    unsigned long t0 = d.ipsec_down_since;
    ASSERT_NE(t0, 0u);
    g_now = t0 + 91;
    redial_vpn(d);
    EXPECT_FALSE(logged("Check start ipsec"));
    EXPECT_EQ(count("startservice_f ipsec"), 0);
    EXPECT_EQ(count("stopservice wan1"), 1);
    EXPECT_EQ(count("stopservice wan2"), 1);
    EXPECT_EQ(d.ipsec_down_since, 0u);
    // Counted from t0 although ipsec_down_since was cleared at 91 seconds: the reboot time of 2
    // minutes runs on its own, and stopping the WANs does not put it off.
    g_now = t0 + 120;
    redial_vpn(d);
    EXPECT_FALSE(logged("Reboot: ipsec disconnected"));
    g_now = t0 + 121;
    redial_vpn(d);
    EXPECT_TRUE(logged("Reboot: ipsec disconnected"));
    EXPECT_EQ(count("event 1 1 15"), 1);
    g_now += 5;
    redial_vpn(d);
    EXPECT_EQ(count("event 1 1 15"), 2);
}

// The L2TP down timer starts when the status file goes and is cleared as
// soon as it is back, pings or not.
TEST_F(Vpn, L2tpDownTimerClearedWhileConnected)
{
    nvram_set("l2tp_client_enable", "1");
    nvram_set("l2tp_client_rebootivl", "1");
    start();
    redial_vpn(d);
    ASSERT_EQ(d.l2tp_down_since, g_now);
    g_now += 30;
    root.write_file("/tmp/l2tpcl_connected", "x ppp0 y z\n");
    redial_vpn(d);
    EXPECT_EQ(d.l2tp_down_since, 0u);
    ::unlink(root.path("/tmp/l2tpcl_connected").c_str());
    // 30 + 40 makes 70 seconds since the first loss, past the 60 second limit: had the old start
    // been kept, the next pass would reboot.
    g_now += 40;
    redial_vpn(d);  // a new down time starts: 40 s after the first, no reboot
    EXPECT_EQ(d.l2tp_down_since, g_now);
    g_now += 61;
    redial_vpn(d);
    EXPECT_TRUE(logged("Reboot: l2tp disconnected"));
}

// The ping target derived from the remote subnet: its text with the
// character before the "/" made a "1".
TEST_F(Vpn, IpsecDerivedGateway)
{
    ipsec_up_with_ping("100");  // never invalid here
    start();
    struct Case {
        const char* subnet;
        const char* target;  // nullptr: no ping, "ipsec conns empty"
    } cases[] = {
        {"192.168.10.0/24", "192.168.10.1"},
        {"10.1.2.0/24", "10.1.2.1"},
        {"10.1.2.10/24", "10.1.2.11"},
        {"10.1.2.5/32", "10.1.2.1"},
        {"10.1.0.0/16", "10.1.0.1"},
        {"10.1.2.0", nullptr},
        {"/24", nullptr},
    };
    for (const auto& c : cases) {
        // The trailing ",e" matters: a field counts only when a comma follows it, so a subnet in
        // last place would not be found.
        nvram_set("ipsec_conns", (std::string("c1,1,tunnel,client,a,b,c,d,") + c.subnet + ",e").c_str());
        g_probes.clear();
        root.write_file("/var/log/messages", "");
        redial_vpn(d);
        g_now += 1;
        if (c.target) {
            EXPECT_EQ(g_probes, std::vector<std::string>{std::string("ping ipsec0 ") + c.target}) << c.subnet;
        } else {
            EXPECT_TRUE(g_probes.empty()) << c.subnet;
            EXPECT_TRUE(logged("ipsec conns empty")) << c.subnet;
        }
    }
}

// The status command of every pass runs in the background and leaves the
// daemon no child: one left per pass would pile up until fork fails.
TEST_F(Vpn, IpsecStatusCommandLeavesNoChild)
{
    nvram_set("ipsec_conns", "c1,1,tunnel,client,a,b,c,d,10.1.2.0/24,e,f");
    nvtmp_set("ipsec_link", "1");
    root.add_standin("ipsec", "echo whack >> \"$ROUTER_ROOT/tmp/whacks\"\n");
    start();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    for (int i = 0; i < 5; ++i) {
        redial_vpn(d);
        g_now += 5;
    }
    EXPECT_EQ(count("ipsec whack --status"), 5);
    errno = 0;
    // With WNOHANG, 0 would mean a child still running and a positive value one that had ended; -1
    // with ECHILD means there is neither.
    EXPECT_LT(::waitpid(-1, nullptr, WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace redial_test
