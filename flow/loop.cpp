// Start of the accounting daemon and one pass of its loop.
#include <climits>
#include <cstdint>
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

int mday_of(int64_t t)
{
    struct tm tm {};
    flow_localtime(t, &tm);
    return tm.tm_mday;
}

bool save_record(flow_modem& m)
{
    uint8_t image[FLOW_RECORD_SIZE];
    flow_record_encode(m.record, image);
    return flow_edisk_write(m.path.c_str(), image, FLOW_RECORD_SIZE) >= 1;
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

// Packs a SIM's day totals into today's entry of its record.
void write_today(flow_daemon& d, flow_modem& m, int s, const flow_value& rx, const flow_value& tx)
{
    flow_day_entry& today = m.record.days[m.record.current];
    flow_revertran(rx, flow_recv_word(today, s));
    flow_revertran(tx, flow_sent_word(today, s));
    today.time = static_cast<uint32_t>(flow_wall(d));
}

// One direction of a sample against its counter base.  A counter that fell
// since the previous sample restarted (interface re-created): the previous
// reading is kept and counting goes on from 0.  A change of target (modem,
// SIM or interface) on counters that keep growing takes a new base here, so
// the new target is charged nothing that went out before; on the same
// interface the bytes since the last sample are kept by the previous target,
// which carried the WAN until the change was seen.
struct rebased {
    uint64_t kept = 0;     // what the previous target keeps in its day offset
    uint64_t reading = 0;  // this sample's reading, from the base now in use
    bool restarted = false;
    bool ended = false;    // the previous base ended here
};

rebased rebase_direction(uint64_t& base, uint64_t base_before, uint64_t reading, uint64_t prev, bool fresh_base,
                         bool same_iface, bool switched)
{
    const uint64_t raw = base + reading;
    if (same_iface && !fresh_base && raw < base_before + prev) {
        base = 0;
        return {prev, raw, true, true};
    }
    if (switched) {
        base = raw;
        return {same_iface ? reading : prev, 0, false, true};
    }
    return {0, reading, false, false};
}

// Returns false when the pass ends here (after its sleep).
bool sample(flow_daemon& d, int modem, int sim, unsigned long up)
{
    flow_modem& m = d.mo_flow[modem - 1];
    if (!m.active) return false;
    std::string iface = nvtmp_safe_get("wan_iface");
    // With a base taken by this reading there is nothing to compare.
    const bool fresh_base = d.store_cur_flow_base;
    const uint64_t in_before = d.flow_ethcard_tran_in, out_before = d.flow_ethcard_tran_out;
    uint64_t rx = 0, tx = 0;
    int got = flow_rt_read(d, iface.c_str(), rx, tx);
    if (got < 0) {
        logmsg(3, "get flow null");
        return false;
    }
    if (got == 0) {  // the interface is not listed (yet): nothing to charge
        d.last_sample = up;
        return true;
    }
    int s = sim - 1;
    const bool have_prev = !d.prev_iface.empty();
    const bool same_iface = !have_prev || iface == d.prev_iface;
    const bool other_target = modem != d.prev_modem || sim != d.prev_sim;
    const bool switched = have_prev && (other_target || !same_iface);
    if (switched) logmsg(6, "M%d-SIM%d->M%d-SIM%d", d.prev_modem, d.prev_sim, modem, sim);
    // Who keeps what the previous base counted: this SIM itself, or the
    // previous SIM or modem (none when its record is no longer in use).
    flow_modem* keeper = &m;
    int keeper_s = s;
    if (other_target) {
        const bool valid = d.prev_modem >= 1 && d.prev_modem <= 2 && d.prev_sim >= 1 && d.prev_sim <= 2;
        keeper = valid && d.mo_flow[d.prev_modem - 1].active ? &d.mo_flow[d.prev_modem - 1] : nullptr;
        keeper_s = d.prev_sim - 1;
    }

    const rebased r_rx = rebase_direction(d.flow_ethcard_tran_in, in_before, rx, flow_bytes_of(d.prev_rx),
                                          fresh_base, same_iface, switched);
    const rebased r_tx = rebase_direction(d.flow_ethcard_tran_out, out_before, tx, flow_bytes_of(d.prev_tx),
                                          fresh_base, same_iface, switched);
    for (const rebased* r : {&r_rx, &r_tx}) {
        const bool recv = r == &r_rx;
        if (r->restarted && !switched) logmsg(6, "M%d-SIM%d->M%d-SIM%d", d.prev_modem, d.prev_sim, modem, sim);
        if (!r->ended || !keeper) continue;
        flow_value kept = flow_from_bytes(r->kept);
        if (!other_target) logmsg(6, recv ? "downflow added %s" : "upflow added %s", flow_node_show(kept, d.flow_show));
        flow_value& day = recv ? keeper->day_rx[keeper_s] : keeper->day_tx[keeper_s];
        flow_add(day, kept, day);
    }
    if (other_target && keeper && (r_rx.ended || r_tx.ended)) {
        write_today(d, *keeper, keeper_s, keeper->day_rx[keeper_s], keeper->day_tx[keeper_s]);
        flow_web_show(d, keeper->index + 1);
    }
    d.cur_rx = flow_from_bytes(r_rx.reading);
    d.cur_tx = flow_from_bytes(r_tx.reading);
    d.prev_modem = modem;
    d.prev_sim = sim;
    d.prev_iface = iface;
    d.prev_rx = d.cur_rx;
    d.prev_tx = d.cur_tx;

    flow_value total_rx, total_tx;
    flow_add(d.cur_rx, m.day_rx[s], total_rx);
    flow_add(d.cur_tx, m.day_tx[s], total_tx);
    write_today(d, m, s, total_rx, total_tx);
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

void accounting(flow_daemon& d, int64_t now)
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
}

// The 60 s save runs on every pass, whatever the WAN or the modem match: a
// reboot while the WAN is down or dialling is locked must not lose what was
// counted before.
void periodic_save(flow_daemon& d)
{
    if (flow_uptime(d) - d.last_save >= kSaveEvery) flow_save_records(d);
}

void new_period(flow_daemon& d, int unlock, int64_t now)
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
    d.period_renewed = true;
    d.period_renewed_up = flow_uptime(d);
}

constexpr unsigned long kDaySeconds = 86400;

}  // namespace

int64_t flow_clock_now()
{
    time_t t = ::time(nullptr);
    if constexpr (sizeof(time_t) < 8) return static_cast<int64_t>(static_cast<uint32_t>(t));
    return static_cast<int64_t>(t);
}

int64_t flow_wall(const flow_daemon& d) { return d.wall_now ? d.wall_now() : flow_clock_now(); }

void flow_localtime(int64_t t, struct tm* out)
{
    if constexpr (sizeof(time_t) < 8) {
        constexpr int64_t kCycle = 28 * 365 + 7;  // days of 28 years with 7 leap days
        int cycles = 0;
        while (t > INT32_MAX) {
            t -= kCycle * 86400;
            ++cycles;
        }
        time_t tt = static_cast<time_t>(t);
        localtime_r(&tt, out);
        out->tm_year += 28 * cycles;
        return;
    }
    time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, out);
}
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
    const int64_t now = flow_wall(d);
    const int fresh = flow_get_time(d, d.start, d.end, 0);
    // A clock before the stored period's start has not been set yet (a
    // router that boots before its time source answers): the history and
    // the limit actions stay until the clock is plausible, and nothing is
    // counted meanwhile.
    const bool clock_unset = !fresh && now < d.start;
    if (clock_unset) logmsg(4, "clock before the period start, history kept");
    for (int i = 0; i < d.multimo_num && i < 2; ++i) {
        flow_modem& m = d.mo_flow[i];
        uint8_t image[FLOW_RECORD_SIZE] = {};
        if (flow_edisk_read(m.path.c_str(), image, FLOW_RECORD_SIZE) < 0) {
            logmsg(3, "Flash%d Read Err", i);
            continue;
        }
        m.record = flow_record_decode(image);
        const bool keep = flow_record_valid(m.record) && ((d.start < now && now < d.end) || clock_unset);
        if (!keep && flow_edisk_init(d, m) != 0) continue;
        m.active = 1;
        flow_web_show(d, i + 1);
        flow_load_thresholds(d, m);
        flow_day_entry& today = m.record.days[m.record.current];
        for (int s = 0; s < 2; ++s) {
            flow_tran(flow_recv_word(today, s), m.day_rx[s]);
            flow_tran(flow_sent_word(today, s), m.day_tx[s]);
        }
        m.mday = mday_of(today.time);
    }
    d.store_cur_flow_base = true;
    d.prev_modem = d.prev_sim = 0;
    d.last_sample = d.last_save = 0;
    return 0;
}

void flow_pass(flow_daemon& d)
{
    flow_edisk_simclear(d);
    const int64_t now = flow_wall(d);
    int unlock = nvram_int("flow_unlock");
    // One new period a day at most, whatever the clock says (an unlock is
    // asked for and always taken).
    const bool renewed_today = d.period_renewed && flow_uptime(d) - d.period_renewed_up < kDaySeconds;
    const bool in_period = d.start < now && now < d.end;
    if (unlock == 0 && (in_period || (now >= d.end && renewed_today)))
        accounting(d, now);
    else if (unlock != 0 || now >= d.end)
        new_period(d, unlock, now);
    // else the period has not begun (or the clock is not set yet)
    periodic_save(d);
    flow_sleep(d, 1);
}

bool flow_save_records(flow_daemon& d)
{
    bool ok = true;
    for (int i = 0; i < d.multimo_num && i < 2; ++i)
        if (d.mo_flow[i].active && !save_record(d.mo_flow[i])) {
            logmsg(3, "Flash Write Err");
            ok = false;
        }
    d.last_save = flow_uptime(d);
    return ok;
}
