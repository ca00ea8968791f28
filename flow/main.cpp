// flow: traffic accounting of the cellular WAN per modem and SIM.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/platform/log.h"
#include "common/platform/paths.h"
#include "common/platform/daemon.h"
#include "flow/daemon.h"

namespace {

// Under a private root ROUTER_TIME_SCALE speeds the daemon's clock up
// (0.05: a second of uptime every 50 ms), so a test sees samples and saves
// without waiting minutes.  The router always runs at the real rate.
double g_scale = 1.0;

unsigned long scaled_uptime()
{
    static const auto t0 = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 100000ul + static_cast<unsigned long>(s / g_scale);
}

void scaled_sleep(unsigned s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s * g_scale));
}

}  // namespace

int main()
{
    daemon_start();
    daemon_ignore_signals();
    log_open("FLOW");
    static flow_daemon d;  // large: kept off the stack
    flow_daemon_init(d);
    if (router_private_root()) {
        if (const char* s = std::getenv("ROUTER_TIME_SCALE")) {
            double f = std::strtod(s, nullptr);
            if (std::isfinite(f) && f > 0.0 && f < 1.0) {
                g_scale = f;
                d.uptime = scaled_uptime;
                d.sleep_s = scaled_sleep;
            }
        }
    }
    if (flow_start(d) < 0) return -1;
    for (;;) flow_pass(d);
}
