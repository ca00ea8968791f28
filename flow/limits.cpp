// Data limits and SMS warning thresholds: the checks after every sample and
// the limit action (SIM move or dial lock) with its undo.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "flow/daemon.h"

namespace {

// modem_keys words read here.
constexpr int kWordSimState = 22;  // nvtmp: 2 SIM 1 in use, 3 SIM 2 in use
constexpr int kWordSimMode = 52;   // nvram: "0" single SIM, "1" move on limit
constexpr int kWordSimSel = 53;    // nvram: SIM selected in single-SIM mode

bool backup_name(const char* key, char (&out)[64])
{
    int n = std::snprintf(out, sizeof out, "flow_%s", key);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

uint32_t mb_of(const char* key)
{
    int v = nvram_int(key);
    return v > 0 ? static_cast<uint32_t>(v) : 0;
}

void ask_init_for_wan()
{
    addAction("*wan");
    router_kill(1, SIGUSR1);
}

}  // namespace

void flow_load_thresholds(flow_daemon& d, flow_modem& m)
{
    for (int s = 0; s < 2; ++s) {
        const auto& keys = flow_wmstring(d, m.index, s);
        uint32_t limit = mb_of(keys[FLOW_KEY_LIMIT_MB]);
        uint32_t sms = mb_of(keys[FLOW_KEY_SMS_MB]);
        m.limit[s] = limit ? flow_from_mb(limit) : flow_value{};
        m.sms[s] = sms ? flow_from_mb(sms) : flow_value{};
    }
}

void flow_check_limits(flow_daemon& d, int modem, int sim, const flow_value& total)
{
    if (modem < 1 || modem > 2 || sim < 1 || sim > 2) return;
    flow_modem& m = d.mo_flow[modem - 1];
    const auto& keys = flow_wmstring(d, modem - 1, sim - 1);
    // Each flag is set before its action, so a failed action is not
    // repeated within the period.
    if (!flow_iszero(m.sms[sim - 1]) && flow_com(total, m.sms[sim - 1]) > 0 &&
        !nvram_get(keys[FLOW_KEY_SMS_SEND])) {
        nvram_set(keys[FLOW_KEY_SMS_SEND], "1");
        flow_sendsms(d, modem, sim);
        nvram_commit();
    }
    if (!flow_iszero(m.limit[sim - 1]) && flow_com(total, m.limit[sim - 1]) > 0 &&
        !nvram_get(keys[FLOW_KEY_LIMIT_LOCK])) {
        nvram_set(keys[FLOW_KEY_LIMIT_LOCK], "1");
        // What was counted reaches the file before the WAN goes down: a
        // reboot during the lock must not lose it.
        flow_save_records(d);
        flow_datalock(d, modem, sim);
        nvram_commit();
    }
}

int flow_nv_baup_set(const char* key, const char* value)
{
    char bk[64];
    if (!backup_name(key, bk)) return -1;
    // The first backup holds the value from before any action of the
    // period; a second lock must not replace it with the locked value.
    if (!nvram_get(bk)) {
        const char* old = nvram_get(key);
        nvram_set(bk, old ? old : "");
    }
    return nvram_set(key, value);
}

int flow_nv_baup_restore(const char* key)
{
    char bk[64];
    if (!backup_name(key, bk)) return -1;
    const char* saved = nvram_get(bk);
    if (!saved) return 0;
    std::string value(saved);
    nvram_set(key, value.c_str());
    nvram_unset(bk);
    return 0;
}

void flow_datalock(flow_daemon& d, int modem, int sim)
{
    const char* const* keys = at_wmstring(modem - 1);
    int w = nvtmp_int("cur_wan");
    int state = nvtmp_int(keys[kWordSimState]);
    if ((state == 2 || state == 3) && nvram_match(keys[kWordSimMode], "1")) {
        const char* target = sim == 1 ? "2" : "1";
        flow_nv_baup_set(keys[kWordSimMode], "0");
        flow_nv_baup_set(keys[kWordSimSel], target);
        logmsg(6, "M%d-SIM%d data used max, Transfer to M%d-SIM%s", modem, sim, modem, target);
    } else {
        flow_nv_baup_set(w == 1 ? "w1_wan_proto" : "w2_wan_proto", "disabled");
        logmsg(6, "M%d-SIM%d-WAN%d data used max, Dial Locked", modem, sim, w);
    }
    ask_init_for_wan();
    // init re-applies the WAN meanwhile.
    for (int i = 0; i < 10; ++i) flow_sleep(d, 1);
}

void flow_dataunlock(flow_daemon& d)
{
    nvram_unset("flow_unlock");
    flow_nv_baup_restore("w1_wan_proto");
    flow_nv_baup_restore("w2_wan_proto");
    for (int i = 0; i < d.multimo_num && i < 2; ++i) {
        const char* const* keys = at_wmstring(i);
        flow_nv_baup_restore(keys[kWordSimMode]);
        flow_nv_baup_restore(keys[kWordSimSel]);
    }
    nvram_commit();
    ask_init_for_wan();
}
