// The accounting loop on a hand-driven wall clock and uptime, with a
// /proc/net/dev text of the test's making.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/platform/modem.h"
#include "common/platform/modem_ops.h"
#include "common/platform/nvram.h"
#include "flow/daemon.h"
#include "tests/support/harness.h"

namespace {

constexpr time_t kDay = 86400;
time_t g_wall;
unsigned long g_up;
unsigned g_slept;

struct Sms {
    std::string phone, text;
    int length;
};
std::vector<Sms> g_sms;
int g_sms_result;
int record_sms(int, int cmd, void* arg, int)
{
    if (cmd != AT_CMD_SEND_SMS) return -1;
    auto* r = static_cast<sms_request*>(arg);
    g_sms.push_back({r->phone, r->text, r->length});
    return g_sms_result;
}

class FlowLoop : public ::testing::Test {
protected:
    rtest::PrivateRoot root;
    flow_daemon d;
    at_ops recording{};

    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        root.enter();
        g_wall = 1767225600 + 12 * 3600;  // 2026-01-01 12:00 UTC
        g_up = 1000;
        g_slept = 0;
        g_sms.clear();
        g_sms_result = 0;
        recording.word[AT_OP_GENERIC] = record_sms;
        at_opfunc_set_for_tests(0, &recording);
        flow_daemon_init(d);
        d.wall_now = [] { return g_wall; };
        d.uptime = [] { return g_up; };
        d.sleep_s = [](unsigned s) { g_slept += s; };
        d.netdev_path = root.path("/tmp/netdev");
        nvram_set("flow_matrix_enable", "1");
        nvram_set("syslog_pri_ur", "7");
        // WAN 1 on modem 1, SIM 1, up on usb0.
        nvtmp_set("cur_wan", "1");
        nvram_set("w1_wan_proto", "lte");
        nvram_set(at_wmstring(0)[26], "lte");
        nvram_set(at_wmstring(1)[27], "lte2");
        nvtmp_set("wan_iface", "usb0");
        sim_in_use(1);
    }
    void TearDown() override
    {
        at_opfunc_set_for_tests(0, nullptr);
        root.leave();
    }

    void sim_in_use(int sim) { nvtmp_set(at_wmstring(0)[22], sim == 2 ? "3" : "2"); }
    void counters(uint32_t rx, uint32_t tx)
    {
        char line[256];
        std::snprintf(line, sizeof line,
                      "h1\nh2\n  usb0: %u 1 0 0 0 0 0 0 %u 1 0 0 0 0 0 0\n", rx, tx);
        root.write_file("/tmp/netdev", line);
    }
    // A new period begun now, first pass past its start.
    void start_accounting()
    {
        nvram_set("flow_apply", "1");
        ASSERT_EQ(flow_start(d), 0);
        g_wall += 1;
    }
    // Advances the clocks and runs one pass.
    void pass(unsigned long up_step = 5, time_t wall_step = 5)
    {
        g_up += up_step;
        g_wall += wall_step;
        flow_pass(d);
    }
    flow_value today_rx(int modem, int sim)
    {
        flow_modem& m = d.mo_flow[modem - 1];
        flow_value v;
        flow_tran(flow_recv_word(m.record.days[m.record.current], sim - 1), v);
        return v;
    }
    std::string log() { return root.messages(); }
};

TEST_F(FlowLoop, SamplesIntoTodayAndPublishesTheTotal)
{
    counters(1000, 500);
    start_accounting();
    EXPECT_NE(log().find("M1 edisk init success"), std::string::npos);
    pass(0, 0);  // first accounting pass: the reading becomes the base
    EXPECT_TRUE(flow_iszero(today_rx(1, 1)));
    counters(6120, 1524);
    pass();
    EXPECT_EQ(today_rx(1, 1).bytes, 5120u);
    EXPECT_STREQ(nvtmp_safe_get("m1s1_flow_data"), "6.00K");  // 5120 + 1024 sent
    EXPECT_STREQ(nvtmp_safe_get("m1s2_flow_data"), "0.00K");
    // Not yet 5 s since the last sample: nothing counted.
    counters(9000, 1524);
    pass(4, 4);
    EXPECT_EQ(today_rx(1, 1).bytes, 5120u);
}

TEST_F(FlowLoop, CounterRestartKeepsTheDayAndSimChangeStartsItsOwn)
{
    counters(1000, 0);
    start_accounting();
    pass(0, 0);
    counters(5000, 0);
    pass();
    counters(100, 0);  // interface re-created
    pass();
    EXPECT_NE(log().find("downflow added 3.91K"), std::string::npos);
    EXPECT_EQ(today_rx(1, 1).bytes, 4000u + 100u);

    sim_in_use(2);
    counters(10, 0);
    pass();
    EXPECT_NE(log().find("M1-SIM1->M1-SIM2"), std::string::npos);
    EXPECT_EQ(today_rx(1, 2).bytes, 10u);
    EXPECT_EQ(today_rx(1, 1).bytes, 4100u);
}

TEST_F(FlowLoop, SecondModemOnWanTwo)
{
    nvtmp_set("wiremo", "2");
    nvtmp_set("cur_wan", "2");
    nvram_set("w2_wan_proto", "lte2");
    nvtmp_set(at_wmstring(1)[22], "3");
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    counters(2048, 0);
    pass();
    EXPECT_EQ(today_rx(2, 2).bytes, 2048u);
    EXPECT_TRUE(flow_iszero(today_rx(1, 1)));
}

TEST_F(FlowLoop, DayChangesFillTheRingThenFoldTheOldestDay)
{
    // A 30-day period holds at most 31 dates; a clock that steps back and
    // forth across midnight changes the day on every step, so the ring fills.
    nvram_set("flow_duratm", "2");
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    uint32_t rx = 0;
    for (int day = 1; day <= 45; ++day) {
        rx += 1000;
        counters(rx, 0);
        pass();
        flow_value before = flow_get_all(d.mo_flow[0].record, 0);
        g_wall += day % 2 ? kDay : -kDay;
        pass(1, 0);  // the day changes; the base is taken anew
        EXPECT_EQ(flow_com(flow_get_all(d.mo_flow[0].record, 0), before), 0) << "day " << day;
    }
    const flow_record& r = d.mo_flow[0].record;
    EXPECT_EQ(r.current, (45u % 41u) + 1u);
    EXPECT_EQ(r.first, r.current + 1);
    EXPECT_NE(log().find("M1 Max Day,Store Old Data"), std::string::npos);
    EXPECT_GT(r.days[0].s1_recv, 0u);
}

TEST_F(FlowLoop, PeriodFromSettings)
{
    struct Case {
        const char* duratm;
        const char* startm;
        int32_t start_off, length;
    } cases[] = {
        {"0", "2", 2 * 3600, 86400},
        {"1", "1", 86400, 604800},
        {"5", "0", 0, 2592000},
        {"", "3", 3 * 3600, 86400},  // atoi("") is 0: one day
    };
    for (const auto& c : cases) {
        nvram_set("flow_duratm", c.duratm);
        nvram_set("flow_startm", c.startm);
        nvram_set("flow_apply_tm", "1767225600");
        int32_t s, e;
        flow_get_time(d, s, e, 0);
        EXPECT_EQ(s, 1767225600 + c.start_off) << c.duratm;
        EXPECT_EQ(e - s, c.length) << c.duratm;
    }
    // Applied settings: the base becomes now, stored and committed once.
    nvram_set("flow_apply", "1");
    unsigned commits = nvram_commit_count();
    int32_t s, e;
    flow_get_time(d, s, e, 0);
    EXPECT_EQ(s, static_cast<int32_t>(g_wall) + 3 * 3600);
    EXPECT_EQ(nvram_get("flow_apply"), nullptr);
    EXPECT_EQ(std::atoll(nvram_safe_get("flow_apply_tm")), static_cast<long long>(g_wall));
    EXPECT_EQ(nvram_commit_count(), commits + 1);
    EXPECT_NE(log().find("FLOW_START 2026-1-1 15:0:0"), std::string::npos);
}

TEST_F(FlowLoop, LimitActionsAndUnlock)
{
    const char* simmode = at_wmstring(0)[52];
    const char* simsel = at_wmstring(0)[53];
    struct Case {
        const char* state;
        const char* mode;
        int sim;
        const char* key;      // the key changed
        const char* value;    // its new value
        const char* before;   // its value before (the backup)
        const char* line;
    } cases[] = {
        {"3", "1", 2, simsel, "1", "2", "M1-SIM2 data used max, Transfer to M1-SIM1"},
        {"2", "0", 1, "w1_wan_proto", "disabled", "lte", "M1-SIM1-WAN1 data used max, Dial Locked"},
    };
    for (const auto& c : cases) {
        nvtmp_set(at_wmstring(0)[22], c.state);
        nvram_set(simmode, c.mode);
        nvram_set(simsel, "2");
        nvram_set("w1_wan_proto", "lte");
        d.mo_flow[0].limit[c.sim - 1] = flow_from_mb(1);
        flow_value at{0, 1u << 20};
        unsigned commits = nvram_commit_count();
        flow_check_limits(d, 1, c.sim, at);  // equal: nothing
        EXPECT_EQ(nvram_commit_count(), commits);
        at.bytes += 1;
        flow_check_limits(d, 1, c.sim, at);
        EXPECT_EQ(nvram_commit_count(), commits + 1);
        EXPECT_STREQ(nvram_safe_get(c.key), c.value);
        EXPECT_STREQ(nvram_safe_get((std::string("flow_") + c.key).c_str()), c.before);
        EXPECT_NE(log().find(c.line), std::string::npos);
        EXPECT_EQ(g_slept, 10u);
        g_slept = 0;
        // Once per period.
        flow_check_limits(d, 1, c.sim, at);
        EXPECT_EQ(nvram_commit_count(), commits + 1);

        // A second lock keeps the first backup.
        flow_nv_baup_set(c.key, "again");
        EXPECT_STREQ(nvram_safe_get((std::string("flow_") + c.key).c_str()), c.before);

        nvram_set("flow_unlock", "1");
        commits = nvram_commit_count();
        flow_dataunlock(d);
        EXPECT_EQ(nvram_commit_count(), commits + 1);
        EXPECT_STREQ(nvram_safe_get(c.key), c.before);
        EXPECT_EQ(nvram_get((std::string("flow_") + c.key).c_str()), nullptr);
        EXPECT_EQ(nvram_get("flow_unlock"), nullptr);
        nvram_unset(d.mo_flow[0].keys[c.sim - 1][FLOW_KEY_LIMIT_LOCK]);
    }
    std::vector<std::string> cmds = root.commands();
    int actions = 0, signals = 0;
    for (const auto& l : cmds) {
        actions += l == "addAction *wan";
        signals += l == "kill -USR1 1";
    }
    EXPECT_EQ(actions, 4);  // two locks, two unlocks
    EXPECT_EQ(signals, 4);
    // A key that did not exist is backed up as "".
    nvram_unset("w2_wan_proto");
    flow_nv_baup_set("w2_wan_proto", "disabled");
    EXPECT_STREQ(nvram_safe_get("flow_w2_wan_proto"), "");
    EXPECT_NE(nvram_get("flow_w2_wan_proto"), nullptr);
}

TEST_F(FlowLoop, WarningSms)
{
    rtest::Pty port;
    nvtmp_set(at_wmstring(0)[4], port.slave_path().c_str());
    nvram_set("flow_smswarn", "over quota");
    d.mo_flow[0].sms[0] = flow_from_mb(2);
    struct Case {
        const char* phone;
        const char* warn;
        bool sent;
    } cases[] = {
        {"+8613800000000", "over quota", true},
        {"12345\"", "over quota", false},
        {"", "over quota", false},
        {"110", "bad\x1a", false},
        {"110", "esc\x1b", false},
        {"110", "cr\r", false},
    };
    flow_value over{0, (2u << 20) + 1};
    for (const auto& c : cases) {
        g_sms.clear();
        nvram_unset("m1s1_flowsms_send");
        nvram_set("m1s1_flowsms_phone", c.phone);
        nvram_set("flow_smswarn", c.warn);
        flow_check_limits(d, 1, 1, over);
        ASSERT_EQ(g_sms.size(), c.sent ? 1u : 0u) << c.phone;
        EXPECT_STREQ(nvram_safe_get("m1s1_flowsms_send"), "1");  // not retried this period
        if (c.sent) {
            EXPECT_EQ(g_sms[0].phone, c.phone);
            EXPECT_EQ(g_sms[0].text, "WARNNING:M1-SIM1 over quota");
            EXPECT_EQ(g_sms[0].length, 27);
        }
    }
    EXPECT_NE(log().find("M1-SIM1 data used warnning, SMS Send OK"), std::string::npos);
    EXPECT_NE(log().find("M1-SIM1 sms phone refused"), std::string::npos);
    EXPECT_NE(log().find("M1-SIM1 sms text refused"), std::string::npos);

    at_ops none{};
    at_opfunc_set_for_tests(0, &none);
    nvram_unset("m1s1_flowsms_send");
    nvram_set("m1s1_flowsms_phone", "110");
    nvram_set("flow_smswarn", "x");
    flow_check_limits(d, 1, 1, over);
    EXPECT_NE(log().find("M1-SIM1 opfunc fail"), std::string::npos);
}

TEST_F(FlowLoop, UnlockWithoutRecordsCommitsOnce)
{
    nvtmp_set("wiremo", "0");
    counters(0, 0);
    start_accounting();
    nvram_set("flow_unlock", "1");
    unsigned commits = nvram_commit_count();
    for (int i = 0; i < 5; ++i) pass(1, 1);
    EXPECT_EQ(nvram_get("flow_unlock"), nullptr);
    EXPECT_EQ(nvram_commit_count(), commits + 2);  // the new period's base, the unlock
}

TEST_F(FlowLoop, SimClearClearsFileAndImage)
{
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    counters(4096, 4096);
    pass();
    pass(60, 1);  // saved
    nvram_set("flow_clear_moidx", "1");
    nvram_set("flow_clear_simidx", "3");
    pass(1, 1);
    EXPECT_STREQ(nvram_safe_get("flow_clear_simidx"), "3");  // not a SIM: left set
    nvram_set("flow_clear_simidx", "1");
    pass(1, 1);
    EXPECT_EQ(nvram_get("flow_clear_moidx"), nullptr);
    EXPECT_TRUE(flow_iszero(today_rx(1, 1)));
    std::string img = root.read_file("/etc/exdisk/flow/m1flow.bin");
    ASSERT_EQ(img.size(), static_cast<size_t>(FLOW_RECORD_SIZE));
    flow_record r = flow_record_decode(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(img.data()), img.size()));
    EXPECT_TRUE(flow_iszero(flow_get_all(r, 0)));
    bool restarted = false;
    for (const auto& l : root.commands()) restarted |= l == "startstop_f bincust";
    EXPECT_TRUE(restarted);
    // The next save cannot bring the cleared bytes back.
    counters(4096, 4096);
    pass(60, 5);
    img = root.read_file("/etc/exdisk/flow/m1flow.bin");
    r = flow_record_decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(img.data()), img.size()));
    EXPECT_TRUE(flow_iszero(flow_get_all(r, 0)));
}

TEST_F(FlowLoop, DisabledAndUnreadableHistory)
{
    nvram_set("flow_matrix_enable", "0");
    EXPECT_EQ(flow_start(d), -1);
    EXPECT_NE(log().find("Disable Flow"), std::string::npos);
    nvram_set("flow_matrix_enable", "1");
    // A history path that cannot be opened: the modem stays inactive.
    d.mo_flow[0].path = root.path("/nope/m1flow.bin");
    EXPECT_EQ(flow_start(d), 0);
    EXPECT_NE(log().find("Flash0 Read Err"), std::string::npos);
    EXPECT_EQ(d.mo_flow[0].active, 0);
}

}  // namespace
