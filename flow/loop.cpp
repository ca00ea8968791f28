// Start of the accounting daemon and one pass of its loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/wan.h"
#include "flow/daemon.h"

namespace {

// modem_keys words read here.
constexpr int kWordSimState = 22;  // nvtmp: "3" = SIM 2 in use
constexpr int kWordProtoA = 26;    // the modem's two WAN protocol names
constexpr int kWordProtoB = 27;

constexpr unsigned long kSampleEvery = 5;  // s of uptime
constexpr unsigned long kSaveEvery = 60;

int mday_of(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_mday;
}

void save_record(flow_modem& m, bool log_failure)
{
    uint8_t image[FLOW_RECORD_SIZE];
    flow_record_encode(m.record, image);
    if (flow_edisk_write(m.path.c_str(), image, FLOW_RECORD_SIZE) < 1 && log_failure)
        logmsg(3, "Flash Write Err");
}

void day_change(flow_daemon& d, flow_modem& m, int today)
{
    logmsg(6, "M%d New Day %d, Old Day %d", m.index + 1, today, m.mday);
    flow_record& r = m.record;
    uint32_t oldest = r.first;
    r.current = r.current + 1 > FLOW_RING_DAYS ? 1 : r.current + 1;
    if (r.current == r.first) {
        r.first = r.first + 1;
        logmsg(6, "M%d Max Day,Store Old Data", m.index + 1);
        for (int s = 0; s < 2; ++s) {
            flow_value a, b;
            flow_tran(flow_sent_word(r.days[0], s), a);
            flow_tran(flow_sent_word(r.days[oldest], s), b);
            flow_add(a, b, a);
            flow_revertran(a, flow_sent_word(r.days[0], s));
            flow_tran(flow_recv_word(r.days[0], s), a);
            flow_tran(flow_recv_word(r.days[oldest], s), b);
            flow_add(a, b, a);
            flow_revertran(a, flow_recv_word(r.days[0], s));
        }
        r.days[oldest] = flow_day_entry{};
    }
    if (r.first > FLOW_RING_DAYS) r.first = 1;
    d.store_cur_flow_base = true;
    d.prev_rx = d.prev_tx = d.cur_rx = d.cur_tx = flow_value{};
    for (int s = 0; s < 2; ++s) m.day_rx[s] = m.day_tx[s] = flow_value{};
    m.mday = today;
}

// The counters moved back (interface re-created, SIM or modem changed):
// the same modem and SIM keep what was counted before in the day offset.
void restart_direction(flow_daemon& d, int modem, int sim, const flow_value& prev, flow_value& base,
                       flow_value& day, const char* added_fmt)
{
    logmsg(6, "M%d-SIM%d->M%d-SIM%d", d.prev_modem, d.prev_sim, modem, sim);
    base = flow_value{};
    if (modem == d.prev_modem && sim == d.prev_sim) {
        logmsg(6, added_fmt, flow_node_show(prev, d.flow_show));
        flow_add(day, prev, day);
    }
}

// Returns false when the pass ends here (after its sleep).
bool sample(flow_daemon& d, int modem, int sim, unsigned long up)
{
    flow_modem& m = d.mo_flow[modem - 1];
    if (!m.active) return false;
    std::string iface = nvtmp_safe_get("wan_iface");
    if (flow_rt_get(d, iface.c_str(), d.cur_rx, d.cur_tx) < 0) {
        logmsg(3, "get flow null");
        return false;
    }
    int s = sim - 1;
    if (flow_com(d.cur_rx, d.prev_rx) < 0)
        restart_direction(d, modem, sim, d.prev_rx, d.flow_ethcard_tran_in, m.day_rx[s], "downflow added %s");
    if (flow_com(d.cur_tx, d.prev_tx) < 0)
        restart_direction(d, modem, sim, d.prev_tx, d.flow_ethcard_tran_out, m.day_tx[s], "upflow added %s");
    d.prev_modem = modem;
    d.prev_sim = sim;
    d.prev_rx = d.cur_rx;
    d.prev_tx = d.cur_tx;

    flow_value total_rx, total_tx;
    flow_add(d.cur_rx, m.day_rx[s], total_rx);
    flow_add(d.cur_tx, m.day_tx[s], total_tx);
    flow_day_entry& today = m.record.days[m.record.current];
    flow_revertran(total_rx, flow_recv_word(today, s));
    flow_revertran(total_tx, flow_sent_word(today, s));
    today.time = static_cast<uint32_t>(flow_wall(d));
    flow_web_show(d, modem);
    flow_check_limits(d, modem, sim, flow_get_all(m.record, s));
    d.last_sample = up;
    return true;
}

// The modem whose protocol names hold the current WAN's protocol: 1, 2, or
// 0 when none.
int accounting_modem()
{
    const char* cur = nvtmp_safe_get("cur_wan");
    const char* key = std::strcmp(cur, "1") == 0   ? "w1_wan_proto"
                      : std::strcmp(cur, "2") == 0 ? "w2_wan_proto"
                                                   : nullptr;
    if (!key) return 0;
    std::string proto = nvram_safe_get(key);
    for (int i = 0; i < 2; ++i) {
        const char* const* words = at_wmstring(i);
        if (proto == nvram_safe_get(words[kWordProtoA]) || proto == nvram_safe_get(words[kWordProtoB]))
            return i + 1;
    }
    return 0;
}

void accounting(flow_daemon& d, time_t now)
{
    int modem = accounting_modem();
    if (modem == 0) return;
    int sim = nvtmp_int(at_wmstring(modem - 1)[kWordSimState]) == 3 ? 2 : 1;
    if (d.prev_modem == 0) d.prev_modem = modem;
    if (d.prev_sim == 0) d.prev_sim = sim;
    if (nvtmp_safe_get("wan_iface")[0] == '\0' || !check_wan_link()) return;
    unsigned long up = flow_uptime(d);
    if (up - d.last_sample >= kSampleEvery && !sample(d, modem, sim, up)) return;
    int today = mday_of(now);
    for (int i = 0; i < d.multimo_num && i < 2; ++i)
        if (d.mo_flow[i].active && d.mo_flow[i].mday != today) day_change(d, d.mo_flow[i], today);
    if (up - d.last_save >= kSaveEvery) {
        for (int i = 0; i < d.multimo_num && i < 2; ++i)
            if (d.mo_flow[i].active) save_record(d.mo_flow[i], true);
        d.last_save = up;
    }
}

void new_period(flow_daemon& d, int unlock, time_t now)
{
    logmsg(6, "Reperiod %s", unlock ? "by recv unlock command" : "");
    bool unlocked = false;
    for (int i = 0; i < d.multimo_num && i < 2; ++i) {
        flow_modem& m = d.mo_flow[i];
        m.active = 0;
        flow_log_show(d, i + 1);
        if (flow_edisk_init(d, m) == 0) {
            unlocked = true;
            m.active = 1;
            flow_web_show(d, i + 1);
            m.mday = mday_of(now);
            for (int s = 0; s < 2; ++s) m.day_rx[s] = m.day_tx[s] = flow_value{};
        }
    }
    // With no record to initialise the unlock would otherwise stay pending
    // and start a new period, with its commit, every second.
    if (unlock && !unlocked) flow_dataunlock(d);
    d.store_cur_flow_base = true;
    flow_get_time(d, d.start, d.end, 1);
    d.prev_rx = d.prev_tx = d.cur_rx = d.cur_tx = flow_value{};
}

}  // namespace

time_t flow_wall(const flow_daemon& d) { return d.wall_now ? d.wall_now() : ::time(nullptr); }
unsigned long flow_uptime(const flow_daemon& d) { return d.uptime ? d.uptime() : redial_get_time(); }
void flow_sleep(const flow_daemon& d, unsigned s)
{
    if (d.sleep_s)
        d.sleep_s(s);
    else
        ::sleep(s);
}

void flow_daemon_init(flow_daemon& d)
{
    static const char* const kSuffix[FLOW_KEY_SLOTS] = {"flowlimit_mb",   "flowsms_mb", "flowsms_phone",
                                                        "flowlimit_lock", "flowsms_send", "flow_data"};
    for (int i = 0; i < 2; ++i) {
        flow_modem& m = d.mo_flow[i];
        m.index = i;
        m.path = router_path(i == 0 ? "/etc/exdisk/flow/m1flow.bin" : "/etc/exdisk/flow/m2flow.bin");
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < FLOW_KEY_SLOTS; ++k)
                std::snprintf(m.keys[s][k], sizeof m.keys[s][k], "m%ds%d_%s", i + 1, s + 1, kSuffix[k]);
    }
}

int flow_multiwire()
{
    const char* v = nvtmp_safe_get("wiremo");
    if (std::strcmp(v, "2") == 0) return 2;
    if (std::strcmp(v, "0") == 0) return 0;
    return 1;
}

const char (&flow_wmstring(const flow_daemon& d, int modem, int sim))[FLOW_KEY_SLOTS][32]
{
    return d.mo_flow[modem & 1].keys[sim & 1];
}

void flow_web_show(flow_daemon& d, int modem)
{
    if (modem < 1 || modem > 2) return;
    for (int s = 0; s < 2; ++s) {
        const auto& keys = flow_wmstring(d, modem - 1, s);
        nvtmp_set(keys[FLOW_KEY_DATA], flow_node_show(flow_get_all(d.mo_flow[modem - 1].record, s), d.flow_show));
    }
}

void flow_log_show(flow_daemon& d, int modem)
{
    if (modem < 1 || modem > 2) return;
    for (int s = 0; s < 2; ++s)
        logmsg(6, "M%d-SIM%d Used %s", modem, s + 1,
               flow_node_show(flow_get_all(d.mo_flow[modem - 1].record, s), d.flow_show));
}

int flow_start(flow_daemon& d)
{
    d.multimo_num = flow_multiwire();
    if (!nvram_invmatch("flow_matrix_enable", "0")) {
        logmsg(3, "Disable Flow");
        return -1;
    }
    std::error_code ec;
    std::filesystem::create_directories(router_path("/etc/exdisk/flow"), ec);
    time_t now = flow_wall(d);
    flow_get_time(d, d.start, d.end, 0);
    for (int i = 0; i < d.multimo_num && i < 2; ++i) {
        flow_modem& m = d.mo_flow[i];
        uint8_t image[FLOW_RECORD_SIZE] = {};
        if (flow_edisk_read(m.path.c_str(), image, FLOW_RECORD_SIZE) < 0) {
            logmsg(3, "Flash%d Read Err", i);
            continue;
        }
        m.record = flow_record_decode(image);
        if (!(flow_record_valid(m.record) && d.start < now && now < d.end) && flow_edisk_init(d, m) != 0)
            continue;
        m.active = 1;
        flow_web_show(d, i + 1);
        flow_load_thresholds(d, m);
        flow_day_entry& today = m.record.days[m.record.current];
        for (int s = 0; s < 2; ++s) {
            flow_tran(flow_recv_word(today, s), m.day_rx[s]);
            flow_tran(flow_sent_word(today, s), m.day_tx[s]);
        }
        m.mday = mday_of(static_cast<time_t>(today.time));
    }
    d.store_cur_flow_base = true;
    d.prev_modem = d.prev_sim = 0;
    d.last_sample = d.last_save = 0;
    return 0;
}

void flow_pass(flow_daemon& d)
{
    flow_edisk_simclear(d);
    time_t now = flow_wall(d);
    int unlock = nvram_int("flow_unlock");
    if (d.start < now && now < d.end && unlock == 0)
        accounting(d, now);
    else if (!(now < d.end && unlock == 0))
        new_period(d, unlock, now);
    flow_sleep(d, 1);
}
