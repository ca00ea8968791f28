// The traffic accounting daemon: one record holds everything it knows.
//
// Once a second a pass finds the modem and SIM that carry the current WAN,
// samples the interface's byte counters every 5 s into today's entry of that
// modem's history, moves to a new day entry when the date changes, saves the
// history every 60 s, publishes the period totals, and starts a new period
// when the old one ends or an unlock is asked for.  Intervals use the uptime
// in seconds; dates and the period use the wall clock.
#pragma once
#include <ctime>
#include <string>

#include "flow/history.h"
#include "flow/value.h"

enum flow_key_slot {
    FLOW_KEY_LIMIT_MB = 0,  // nvram  data limit in MB
    FLOW_KEY_SMS_MB,        // nvram  SMS warning threshold in MB
    FLOW_KEY_SMS_PHONE,     // nvram  phone number of the warning SMS
    FLOW_KEY_LIMIT_LOCK,    // nvram  "1" once the limit action ran this period
    FLOW_KEY_SMS_SEND,      // nvram  "1" once the warning went out this period
    FLOW_KEY_DATA,          // nvtmp  period total as display text
    FLOW_KEY_SLOTS
};

struct flow_modem {
    int index = 0;     // 0 modem 1, 1 modem 2
    int active = 0;    // record loaded or initialised and usable
    int mday = 0;      // day of the month of the current entry
    std::string path;  // history file (below the private root)
    flow_record record;
    flow_value day_rx[2], day_tx[2];  // per SIM: the day's bytes before the present base
    flow_value limit[2], sms[2];      // per SIM thresholds, 0 = none
    char keys[2][FLOW_KEY_SLOTS][32] = {};
};

struct flow_daemon {
    flow_modem mo_flow[2];
    int multimo_num = 1;  // modems accounted: 0..2
    // Counter bases of the WAN interface, shared by both modems: the
    // kernel's 64-bit byte counters, so that no 4 GiB step looks like a
    // counter restart.
    uint64_t flow_ethcard_tran_in = 0, flow_ethcard_tran_out = 0;
    bool store_cur_flow_base = true;
    char flow_show[20] = {};
    // Period, seconds since 1970 (64-bit: the period goes on past 2038).
    int64_t start = 0, end = 0;
    // Accounting modem and SIM of the previous sample (0 = none yet), and
    // the interface it was read from ("" = none yet).
    int prev_modem = 0, prev_sim = 0;
    std::string prev_iface;
    flow_value prev_rx, prev_tx;  // readings of the previous sample
    flow_value cur_rx, cur_tx;    // readings of this sample
    unsigned long last_sample = 0, last_save = 0;  // uptime, s
    // Uptime of the last new period begun at a period end; a clock that
    // misbehaves must not begin more than one a day.
    bool period_renewed = false;
    unsigned long period_renewed_up = 0;

    // Where the world comes from; tests replace them.
    std::string netdev_path = "/proc/net/dev";
    int64_t (*wall_now)() = nullptr;          // flow_clock_now() when null
    unsigned long (*uptime)() = nullptr;      // redial_get_time when null
    void (*sleep_s)(unsigned) = nullptr;      // sleep() when null
};

// Fills the fixed parts (indexes, file paths, key names).
void flow_daemon_init(flow_daemon& d);

// Number of modems from nvtmp wiremo: "2" 2, "0" 0, anything else 1.
int flow_multiwire();

// The six key names of SIM `sim` (0/1) of modem `modem` (0/1).
const char (&flow_wmstring(const flow_daemon& d, int modem, int sim))[FLOW_KEY_SLOTS][32];

// Counters of interface `name` from the daemon's /proc/net/dev, relative to
// the daemon's bases (a counter below its base restarted: the base drops to
// 0).  0, or -1 when the file cannot be read; an interface that is not
// listed leaves the outputs as they were.
int flow_rt_get(flow_daemon& d, const char* name, flow_value& out_rx, flow_value& out_tx);
// The same in whole bytes: 1 when the interface was listed, 0 when not,
// -1 when the file cannot be read.
int flow_rt_read(flow_daemon& d, const char* name, uint64_t& out_rx, uint64_t& out_tx);
// The received and sent byte counters of `name` in a /proc/net/dev text, as
// the kernel prints them (64-bit; a 32-bit kernel's wrap at 4 GiB); false
// when no line names exactly that interface.
bool flow_netdev_parse(std::string_view text, std::string_view name, uint64_t& rx, uint64_t& tx);

// History file operations.
int flow_edisk_init(flow_daemon& d, flow_modem& m);
void flow_simst_init(flow_daemon& d, int modem, int sim);  // 1-based
int flow_edisk_simclear(flow_daemon& d);

// Period from the settings; restart non-zero starts a new one now.  1 when
// the period's base is now (a new period, applied settings or no stored
// base), else 0.
int flow_get_time(flow_daemon& d, int64_t& start, int64_t& end, int restart);

// Thresholds and their actions.
void flow_load_thresholds(flow_daemon& d, flow_modem& m);
void flow_check_limits(flow_daemon& d, int modem, int sim, const flow_value& total);
int flow_nv_baup_set(const char* key, const char* value);
int flow_nv_baup_restore(const char* key);
void flow_datalock(flow_daemon& d, int modem, int sim);
void flow_dataunlock(flow_daemon& d);
void flow_sendsms(flow_daemon& d, int modem, int sim);

// Writes every active record's image to its file; false when one failed.
bool flow_save_records(flow_daemon& d);

// Outputs.
void flow_web_show(flow_daemon& d, int modem);  // 1-based
void flow_log_show(flow_daemon& d, int modem);

// Daemon start after fork (records loaded): -1 when switched off.
int flow_start(flow_daemon& d);
// One pass of the loop, ending with its one-second sleep.
void flow_pass(flow_daemon& d);

// Helpers of the record's clocks.  Wall times are seconds since 1970 in 64
// bits; a 32-bit time_t (the router's) is read unsigned, good until 2106.
int64_t flow_wall(const flow_daemon& d);
int64_t flow_clock_now();
// Local calendar time of a wall time (on a 32-bit time_t, times past 2038
// are shifted back by whole 28-year cycles, which keep dates and weekdays
// until 2100).
void flow_localtime(int64_t t, struct tm* out);
unsigned long flow_uptime(const flow_daemon& d);
void flow_sleep(const flow_daemon& d, unsigned s);
