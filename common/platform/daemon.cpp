#include "common/platform/daemon.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/paths.h"
#include "common/platform/rc.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// Sleeps seconds, scaled under a private root by ROUTER_TIME_SCALE (a factor,
// e.g. "0.01" turns the 3 s of the retry loop into 30 ms) so tests of long
// waits stay short.  The router itself always waits the full time.
void retry_sleep(int seconds)
{
    double ms = seconds * 1000.0;
    if (router_private_root()) {
        if (const char* s = std::getenv("ROUTER_TIME_SCALE")) {
            char* end = nullptr;
            double f = std::strtod(s, &end);
            if (end != s && std::isfinite(f) && f >= 0.0) ms *= f;
        }
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000.0);
    ts.tv_nsec = static_cast<long>((ms - ts.tv_sec * 1000.0) * 1e6);
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

extern "C" void daemon_start(void)
{
    pid_t pid = ::fork();
    if (pid < 0) {
        perror("fork failed");
        exit(1);
    }
    if (pid > 0) exit(0);
}

void daemon_ignore_signals()
{
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

int run_retry(const char* enable_key, int max_runs, int wait_s, const char* try_fmt,
              const char* reboot_reason, int (*body)())
{
    while (nvram_invmatch(enable_key, "0")) {
        for (int runs = 1; runs <= max_runs; ++runs) {
            if (!nvram_invmatch(enable_key, "0")) return 0;
            if (body) body();
            logmsg(6, try_fmt, runs, max_runs);
            retry_sleep(wait_s);
        }
        while (nvram_invmatch(enable_key, "0")) {
            reboot_request(reboot_reason);
            retry_sleep(10);
        }
    }
    return 0;
}
