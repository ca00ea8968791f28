// syswatch: the system check run by cron.  One run: the watchdog kick during
// a young rc action; otherwise the liveness stamps, then the monitor pass in
// a child process.
#include "monitor.h"
#include "run_stamps.h"

#include "common/platform/action_time.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int kYoungActionSeconds = 300;
}

int main()
{
    log_open("sysck");
    if (check_action()) {
        int t = check_action_time();
        logmsg(5, "(%d)action time...", t);
        if (t < kYoungActionSeconds) {
            usr_wdg();
            return 1;
        }
    }
    if (nvtmp_match("chk_stop", "1")) {
        usr_wdg();
        return 0;
    }
    check_run_stamps(nvram_int("run_timeout"));

    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork failed");
        std::exit(1);
    }
    if (pid == 0) {
        do_mon();
        std::fflush(stdout);
        std::exit(0);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}
