// redial: WAN supervision, keep-online probes, module/SIM and VPN supervision.
#include "common/platform/board.h"
#include "common/platform/daemon.h"
#include "common/platform/log.h"
#include "redial/daemon.h"

int main()
{
    daemon_start();
    log_open("dial");
    logmsg(4, "Redial start");
    io_set(6, 1);  // power of cellular module 1
    static redial_daemon d;
    redial_init(d);
    for (;;) redial_pass(d);
}
