// The accounting loop on a hand-driven wall clock and uptime, with a
// /proc/net/dev text of the test's making.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/modem.h"
#include "common/platform/modem_ops.h"
#include "common/platform/nvram.h"
#include "flow/daemon.h"
#include "tests/support/harness.h"

namespace {

constexpr time_t kDay = 86400;
int64_t g_wall;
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
        fresh_daemon();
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

    // A daemon record as a new process has it (the stores and files stay).
    void fresh_daemon()
    {
        d = flow_daemon{};
        flow_daemon_init(d);
        d.wall_now = [] { return g_wall; };
        d.uptime = [] { return g_up; };
        d.sleep_s = [](unsigned s) { g_slept += s; };
        d.netdev_path = root.path("/tmp/netdev");
    }
    void sim_in_use(int sim) { nvtmp_set(at_wmstring(0)[22], sim == 2 ? "3" : "2"); }
    // usb0's counters; a second interface usb1 counts on its own.
    void counters(uint64_t rx, uint64_t tx)
    {
        usb0_rx = rx;
        usb0_tx = tx;
        char line[512];
        std::snprintf(line, sizeof line,
                      "h1\nh2\n  usb0: %llu 1 0 0 0 0 0 0 %llu 1 0 0 0 0 0 0\n"
                      "  usb1: %llu 1 0 0 0 0 0 0 %llu 1 0 0 0 0 0 0\n",
                      (unsigned long long)rx, (unsigned long long)tx, (unsigned long long)usb1_rx,
                      (unsigned long long)usb1_tx);
        root.write_file("/tmp/netdev", line);
    }
    void usb1_counters(uint64_t rx, uint64_t tx)
    {
        usb1_rx = rx;
        usb1_tx = tx;
        counters(usb0_rx, usb0_tx);
    }
    uint64_t usb0_rx = 0, usb0_tx = 0, usb1_rx = 9000000, usb1_tx = 7000000;
    // The whole period total of a SIM in the daemon's image and in its file.
    uint64_t total(int modem, int sim) { return flow_bytes_of(flow_get_all(d.mo_flow[modem - 1].record, sim - 1)); }
    flow_record file_record(int modem)
    {
        std::string img = root.read_file(modem == 1 ? "/etc/exdisk/flow/m1flow.bin" : "/etc/exdisk/flow/m2flow.bin");
        return flow_record_decode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(img.data()), img.size()));
    }
    uint64_t file_total(int modem, int sim) { return flow_bytes_of(flow_get_all(file_record(modem), sim - 1)); }
    int count_in_log(const std::string& text)
    {
        const std::string l = log();
        int n = 0;
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        return n;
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
        int64_t s, e;
        flow_get_time(d, s, e, 0);
        EXPECT_EQ(s, 1767225600 + c.start_off) << c.duratm;
        EXPECT_EQ(e - s, c.length) << c.duratm;
    }
    // Applied settings: the base becomes now, stored and committed once.
    nvram_set("flow_apply", "1");
    unsigned commits = nvram_commit_count();
    int64_t s, e;
    flow_get_time(d, s, e, 0);
    EXPECT_EQ(s, static_cast<int64_t>(g_wall) + 3 * 3600);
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
        {"2", "1", 1, simsel, "2", "2", "M1-SIM1 data used max, Transfer to M1-SIM2"},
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
    EXPECT_EQ(actions, 6);  // three locks, three unlocks
    EXPECT_EQ(signals, 6);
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

// A change of the accounting modem, SIM or interface while the counters keep
// growing: the previous target keeps what it carried, the new one starts at
// nothing, and coming back continues the old total.
TEST_F(FlowLoop, TargetChangeOnGrowingCountersChargesEachTargetItsOwnBytes)
{
    struct Case {
        const char* what;
        std::function<void(bool)> change;  // true: change, false: change back
        int modem, sim;                    // the new target
        uint64_t old_after, new_after;     // totals after the change and 700 bytes more
        uint64_t old_back, new_back;       // after coming back and 100 bytes more
    } cases[] = {
        {"SIM", [this](bool on) { sim_in_use(on ? 2 : 1); }, 1, 2, 4300, 700, 4400, 700},
        {"modem", [](bool on) { nvtmp_set("cur_wan", on ? "2" : "1"); }, 2, 1, 4300, 700, 4400, 700},
        // Another interface on the same SIM: its counters are no restart.
        {"interface", [](bool on) { nvtmp_set("wan_iface", on ? "usb1" : "usb0"); }, 1, 1, 4000, 4700, 4800, 4800},
    };
    nvtmp_set("wiremo", "2");
    nvram_set("flow_duratm", "2");
    nvram_set("w2_wan_proto", "lte2");
    nvtmp_set(at_wmstring(1)[22], "2");
    auto grow = [this](uint64_t n) {
        if (std::string(nvtmp_safe_get("wan_iface")) == "usb1")
            usb1_counters(usb1_rx + n, usb1_tx);
        else
            counters(usb0_rx + n, usb0_tx);
    };
    for (const auto& c : cases) {
        c.change(false);
        fresh_daemon();
        counters(1000, 0);
        start_accounting();
        pass(0, 0);
        grow(4000);
        pass();
        ASSERT_EQ(total(1, 1), 4000u) << c.what;
        grow(300);  // sent before the change is seen
        c.change(true);
        pass();
        EXPECT_EQ(total(1, 1), c.old_after) << c.what;
        grow(700);
        pass();
        EXPECT_EQ(total(c.modem, c.sim), c.new_after) << c.what;
        c.change(false);
        pass();
        grow(100);
        pass();
        EXPECT_EQ(total(1, 1), c.old_back) << c.what;
        EXPECT_EQ(total(c.modem, c.sim), c.new_back) << c.what;
    }
    EXPECT_NE(log().find("M1-SIM1->M1-SIM2"), std::string::npos);
    EXPECT_NE(log().find("M1-SIM1->M2-SIM1"), std::string::npos);
}

// A counter restart in either direction keeps the day's bytes of that
// direction.
TEST_F(FlowLoop, CounterRestartInEitherDirection)
{
    struct Case {
        const char* what;
        uint64_t rx0, tx0, rx1, tx1, rx2, tx2;  // base, before, after the restart
        uint64_t want_rx, want_tx;
        const char* line;
    } cases[] = {
        {"received", 100, 100, 5100, 600, 50, 700, 5050, 600, "downflow added 4.88K"},
        {"sent", 100, 100, 600, 5100, 700, 50, 600, 5050, "upflow added 4.88K"},
    };
    for (const auto& c : cases) {
        fresh_daemon();
        counters(c.rx0, c.tx0);
        start_accounting();
        pass(0, 0);
        counters(c.rx1, c.tx1);
        pass();
        counters(c.rx2, c.tx2);
        pass();
        flow_modem& m = d.mo_flow[0];
        flow_value rx, tx;
        flow_tran(m.record.days[m.record.current].s1_recv, rx);
        flow_tran(m.record.days[m.record.current].s1_sent, tx);
        EXPECT_EQ(flow_bytes_of(rx), c.want_rx) << c.what;
        EXPECT_EQ(flow_bytes_of(tx), c.want_tx) << c.what;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.what;
    }
}

// At start the saved image goes on within its period, is renewed after it,
// and is kept while the clock is behind the period (not set yet).
TEST_F(FlowLoop, StartKeepsTheHistoryInItsPeriodOnly)
{
    struct Case {
        const char* what;
        time_t shift;      // the wall clock at the restart, from the save
        bool lock;         // the limit was reached before the restart
        bool kept;         // history (and lock) kept
        uint32_t current;  // today's ring entry after the first pass
    } cases[] = {
        {"later the same day", 3600, false, true, 1},
        {"the next day", kDay, false, true, 2},
        {"after the period's end", 31 * kDay, true, false, 1},
        {"clock a year back", -400 * kDay, true, true, 1},
    };
    nvram_set("flow_duratm", "2");
    for (const auto& c : cases) {
        nvram_set(d.mo_flow[0].keys[0][FLOW_KEY_LIMIT_MB], c.lock ? "1" : "0");
        nvram_set("w1_wan_proto", "lte");
        g_wall = 1767225600 + 12 * 3600;
        fresh_daemon();
        counters(1000, 0);
        start_accounting();
        pass(0, 0);
        counters(1000 + (c.lock ? (2u << 20) : 4000u), 0);
        pass();
        pass(60, 1);  // saved
        const uint64_t saved = total(1, 1);
        ASSERT_EQ(file_total(1, 1), saved) << c.what;
        ASSERT_EQ(nvram_get("m1s1_flowlimit_lock") != nullptr, c.lock) << c.what;
        const int periods = count_in_log("Reperiod");
        const int inits = count_in_log("M1 edisk init success");

        fresh_daemon();
        g_wall += c.shift;
        counters(50, 0);  // the interface was re-created meanwhile
        ASSERT_EQ(flow_start(d), 0);
        EXPECT_EQ(count_in_log("M1 edisk init success"), inits + (c.kept ? 0 : 1)) << c.what;
        EXPECT_EQ(total(1, 1), c.kept ? saved : 0u) << c.what;
        EXPECT_EQ(nvram_get("m1s1_flowlimit_lock") != nullptr, c.kept && c.lock) << c.what;
        EXPECT_STREQ(nvram_safe_get("w1_wan_proto"), c.kept && c.lock ? "disabled" : "lte") << c.what;
        if (c.lock) nvram_set("w1_wan_proto", "lte");  // dialling again, to see what is counted
        pass(0, 0);  // a day change or a new period, if due
        pass();      // the base
        counters(550, 0);
        pass();
        EXPECT_EQ(d.mo_flow[0].record.current, c.current) << c.what;
        if (c.shift < 0) {
            // Nothing counted and no new period while the clock is behind;
            // once it is set, the kept period goes on.
            EXPECT_EQ(total(1, 1), saved) << c.what;
            EXPECT_EQ(count_in_log("Reperiod"), periods) << c.what;
            g_wall -= c.shift;
            pass();
            counters(1050, 0);
            pass();
            EXPECT_EQ(total(1, 1), saved + 500) << c.what;
        } else {
            // The day goes on from what was saved (or from nothing).
            EXPECT_EQ(total(1, 1), (c.kept ? saved : 0u) + 500) << c.what;
        }
        nvram_unset("m1s1_flowlimit_lock");
        nvram_unset("flow_w1_wan_proto");
    }
}

// What was counted reaches the file every 60 s while the WAN is down or no
// modem carries it, and at once when the limit locks dialling.
TEST_F(FlowLoop, SavedWhileTheWanIsDownAndAtTheLock)
{
    nvram_set("flow_duratm", "2");
    counters(0, 0);
    start_accounting();
    pass(0, 0);  // uptime past 60 s: saved at once
    counters(4096, 0);
    pass();
    EXPECT_EQ(file_total(1, 1), 0u);
    root.set_wan_up(false);
    pass(60, 60);
    EXPECT_EQ(file_total(1, 1), 4096u);

    root.set_wan_up(true);
    counters(8192, 0);
    pass();
    nvtmp_set("cur_wan", "3");  // no WAN link of a modem
    pass(60, 60);
    EXPECT_EQ(file_total(1, 1), 8192u);

    nvtmp_set("cur_wan", "1");
    d.mo_flow[0].limit[0] = flow_from_mb(1);
    counters(8192 + (1u << 20), 0);
    pass();
    EXPECT_STREQ(nvram_safe_get("w1_wan_proto"), "disabled");
    EXPECT_EQ(file_total(1, 1), 8192u + (1u << 20));
}

TEST_F(FlowLoop, CountersPastFourGiBAreNoRestart)
{
    const uint64_t four = uint64_t(1) << 32;
    counters(four - 1024, four - 10);
    start_accounting();
    pass(0, 0);
    counters(four + 5000, four + 20);
    pass();
    EXPECT_EQ(flow_bytes_of(today_rx(1, 1)), 6024u);
    counters(2 * four + 1024, four + 20);
    pass();
    EXPECT_EQ(flow_bytes_of(today_rx(1, 1)), four + 2048);
    EXPECT_EQ(log().find("downflow added"), std::string::npos);
    EXPECT_EQ(log().find("Sub Err"), std::string::npos);
}

// Past 2038 the period still runs; a clock that jumps on begins at most one
// new period a day, while an unlock always begins one.
TEST_F(FlowLoop, PeriodsPast2038AndAtMostOneNewPeriodADay)
{
    g_wall = 2208988800 + 12 * 3600;  // 2040-01-01 12:00 UTC
    nvram_set("flow_duratm", "2");
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    for (int i = 1; i <= 5; ++i) {
        counters(1000u * i, 0);
        pass();
    }
    EXPECT_EQ(total(1, 1), 5000u);
    EXPECT_EQ(count_in_log("Reperiod"), 0);
    EXPECT_STREQ(nvram_safe_get("flow_apply_tm"), "2209032000");
    pass(60, 1);  // saved
    // A new process reads the stored base back and keeps the history.
    const int inits = count_in_log("edisk init success");
    fresh_daemon();
    ASSERT_EQ(flow_start(d), 0);
    EXPECT_EQ(d.start, 2209032000);
    EXPECT_EQ(count_in_log("edisk init success"), inits);
    EXPECT_EQ(total(1, 1), 5000u);

    g_wall += 31 * kDay;
    pass(1, 0);
    EXPECT_EQ(count_in_log("Reperiod"), 1);
    g_wall += 31 * kDay;
    pass(1, 0);  // a new day, not a new period
    pass();      // the base
    counters(5700, 0);
    pass();
    EXPECT_EQ(count_in_log("Reperiod"), 1);
    EXPECT_EQ(total(1, 1), 700u);  // still counted, into the period begun today
    pass(86400, 0);
    EXPECT_EQ(count_in_log("Reperiod"), 2);
    nvram_set("flow_unlock", "1");
    pass(1, 0);
    EXPECT_EQ(count_in_log("Reperiod by recv unlock command"), 1);
}

TEST_F(FlowLoop, NothingCountedWhileNoModemCarriesAnUpWan)
{
    struct Case {
        const char* what;
        std::function<void(bool)> set;  // true: the condition holds
    } cases[] = {
        {"no interface", [](bool on) { nvtmp_set("wan_iface", on ? "" : "usb0"); }},
        {"link down", [this](bool on) { root.set_wan_up(!on); }},
        {"no WAN link", [](bool on) { nvtmp_set("cur_wan", on ? "0" : "1"); }},
        {"no modem's protocol", [](bool on) { nvram_set("w1_wan_proto", on ? "pppoe" : "lte"); }},
    };
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    uint64_t rx = 0;
    for (const auto& c : cases) {
        c.set(true);
        counters(rx + 100, 0);
        pass();
        EXPECT_EQ(total(1, 1), rx) << c.what;
        c.set(false);
        rx += 100;
        pass();
        EXPECT_EQ(total(1, 1), rx) << c.what;
    }
}

// A new day starts its entry from a new base: nothing counted the day before
// lands in it.
TEST_F(FlowLoop, NewDayStartsFromANewBase)
{
    nvram_set("flow_duratm", "2");
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    counters(3000, 0);
    pass();
    counters(3500, 0);
    g_wall += kDay;
    pass(1, 0);
    pass();  // the new day's base
    counters(3800, 0);
    pass();
    flow_record& r = d.mo_flow[0].record;
    EXPECT_EQ(r.current, 2u);
    EXPECT_EQ(r.days[1].s1_recv, 3000u);
    EXPECT_EQ(r.days[2].s1_recv, 300u);
}

// The period's end empties the history, removes the SIM flags, undoes the
// limit action and counts the new period from nothing.
TEST_F(FlowLoop, PeriodEndBeginsAnEmptyPeriod)
{
    nvram_set("flow_duratm", "0");
    nvram_set(d.mo_flow[0].keys[0][FLOW_KEY_LIMIT_MB], "1");
    counters(0, 0);
    start_accounting();
    pass(0, 0);
    counters(5000, 0);
    pass();
    counters(100, 0);  // a restart: the day offset holds 5000
    pass();
    counters(100 + (1u << 20), 0);
    pass();
    ASSERT_STREQ(nvram_safe_get("m1s1_flowlimit_lock"), "1");
    ASSERT_STREQ(nvram_safe_get("w1_wan_proto"), "disabled");
    nvram_set("m1s1_flowsms_send", "1");
    nvtmp_set("flow_unlock", "0");

    g_wall += kDay;
    pass(1, 0);
    EXPECT_EQ(count_in_log("Reperiod "), 1);
    EXPECT_EQ(total(1, 1), 0u);
    EXPECT_EQ(nvram_get("m1s1_flowlimit_lock"), nullptr);
    EXPECT_EQ(nvram_get("m1s1_flowsms_send"), nullptr);
    EXPECT_STREQ(nvram_safe_get("w1_wan_proto"), "lte");
    EXPECT_EQ(nvram_get("flow_w1_wan_proto"), nullptr);
    EXPECT_EQ(file_total(1, 1), 0u);
    pass();  // the new period's base
    counters(100 + (1u << 20) + 700, 0);
    pass();
    EXPECT_EQ(total(1, 1), 700u);
}

TEST_F(FlowLoop, ThresholdsFromTheirOwnKeys)
{
    struct Case {
        const char *limit, *sms;
        uint32_t limit_mb, sms_mb;
    } cases[] = {{"5", "3", 5, 3}, {"0", "7", 0, 7}, {"", "", 0, 0}, {"9", "-4", 9, 0}};
    for (const auto& c : cases) {
        nvram_set("m1s2_flowlimit_mb", c.limit);
        nvram_set("m1s2_flowsms_mb", c.sms);
        flow_load_thresholds(d, d.mo_flow[0]);
        EXPECT_EQ(flow_com(d.mo_flow[0].limit[1], flow_from_mb(c.limit_mb)), 0) << c.limit;
        EXPECT_EQ(flow_com(d.mo_flow[0].sms[1], flow_from_mb(c.sms_mb)), 0) << c.sms;
    }
}

TEST_F(FlowLoop, ModemCountFromWiremo)
{
    struct Case {
        const char* wiremo;
        int modems;
    } cases[] = {{"2", 2}, {"0", 0}, {"1", 1}, {"", 1}, {"3", 1}, {"two", 1}};
    for (const auto& c : cases) {
        ::unlink(root.path("/etc/exdisk/flow/m1flow.bin").c_str());
        ::unlink(root.path("/etc/exdisk/flow/m2flow.bin").c_str());
        nvtmp_set("wiremo", c.wiremo);
        EXPECT_EQ(flow_multiwire(), c.modems) << c.wiremo;
        fresh_daemon();
        ASSERT_EQ(flow_start(d), 0);
        EXPECT_EQ(d.mo_flow[0].active, c.modems >= 1 ? 1 : 0) << c.wiremo;
        EXPECT_EQ(d.mo_flow[1].active, c.modems >= 2 ? 1 : 0) << c.wiremo;
        EXPECT_EQ(root.exists("/etc/exdisk/flow/m2flow.bin"), c.modems >= 2) << c.wiremo;
    }
}

TEST_F(FlowLoop, WarningSmsOncePerPeriod)
{
    rtest::Pty port;
    nvtmp_set(at_wmstring(0)[4], port.slave_path().c_str());
    nvram_set("m1s1_flowsms_phone", "110");
    nvram_set("flow_smswarn", "over quota");
    d.mo_flow[0].sms[0] = flow_from_mb(2);
    flow_value over{0, (2u << 20) + 1};
    for (int i = 0; i < 3; ++i) flow_check_limits(d, 1, 1, over);
    EXPECT_EQ(g_sms.size(), 1u);
}

}  // namespace
