// ttypanel: portbridge run under this name hands the serial console over
// from init and tunnels the local web interface over it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/platform/board.h"
#include "common/platform/log.h"
#include "common/platform/modem.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "ttypanel/tunnel.h"

namespace {

// SIGALRM asks init to give the console up; a login still running after
// ten checks one second apart keeps it.
bool take_console()
{
    for (int sent = 1;; ++sent) {
        router_kill(1, SIGALRM);
        if (sent == 11) {
            logmsg(3, "No enter ttypanel");
            return false;
        }
        if (pidof("login") < 0) return true;
        router_sleep_ms(1000);
    }
}

}  // namespace

int ttypanel_main()
{
    daemon_start();
    log_open("ZEVOVA");
    if (!take_console()) return 0;
    int fd = ::open(nvtmp_safe_get("serial_ctrl"), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        logmsg(3, "Cannot open serial: %d", errno);
        return 0;
    }
    at_setup_tty(fd, 115200, 0, 0, 8, 1, 0);
    static const char banner[] = "ttypanel start";
    if (::write(fd, banner, sizeof banner - 1) < 0) {
    }
    ttypanel_loop(fd);
    return 0;
}
