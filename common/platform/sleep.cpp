/*
 * Waits a given number of seconds, which the environment can shorten under a private root.
 */
#include "common/platform/sleep.h"

#include "common/platform/paths.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

void router_sleep(unsigned seconds)
{
    double ms = seconds * 1000.0;
    if (router_private_root()) {
        if (const char* s = std::getenv("ROUTER_TIME_SCALE")) {
            char* end = nullptr;
            double f = std::strtod(s, &end);
            // A factor that is no number, not finite or outside 0..1 is ignored, and the full time
            // is waited.
            if (end != s && std::isfinite(f) && f >= 0.0 && f <= 1.0) ms *= f;
        }
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000.0);
    // The rest after whole seconds: 3 s scaled by 0.5 is 1500 ms, so 1 s and 500000000 ns.
    ts.tv_nsec = static_cast<long>((ms - static_cast<double>(ts.tv_sec) * 1000.0) * 1e6);
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    // On a signal nanosleep leaves the remaining time in ts, so the loop waits only for the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
