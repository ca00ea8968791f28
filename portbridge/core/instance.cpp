// Process-wide values of one portbridge instance.
#include "core/instance.h"

#include <cstdlib>

#include "common/platform/clock.h"
#include "common/platform/nvram.h"

int dtu_inst = 1;
int conn_mode = 0;
struct timeval dtu_now;
int dtu_showpkt = 0;
dtu_run_cfg dtu_cfg;
struct timeval dtu_watchdog_time;

const struct timeval& dtu_time_now()
{
    clock_now(&dtu_now);
    return dtu_now;
}

const char* dtu_status_path() { return dtu_inst == 2 ? "/tmp/.dtu_st1" : "/tmp/.dtu_st"; }
const char* dtu_pkt_path() { return dtu_inst == 2 ? "/tmp/.dtupkg2" : "/tmp/.dtupkg1"; }
const char* dtu_servport_key() { return dtu_inst == 2 ? "dtu_servport1" : "dtu_servport"; }
const char* dtu_servmode_key() { return dtu_inst == 2 ? "dtu_servmode1" : "dtu_servmode"; }

int dtu_setting_int(const char* key)
{
    // atoi's rule without its undefined behaviour on out-of-range text.
    long v = std::strtol(nvram_safe_get(key), nullptr, 10);
    if (v > 0x7fffffffL) return 0x7fffffff;
    if (v < -0x7fffffffL - 1) return -0x7fffffff - 1;
    return static_cast<int>(v);
}
