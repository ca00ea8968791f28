// redial: WAN supervision, keep-online probes, module/SIM and VPN supervision.
#include <csignal>

#include "common/platform/board.h"
#include "common/platform/daemon.h"
#include "common/platform/log.h"
#include "redial/daemon.h"

int main()
{
    daemon_start();
    // An interrupt from a terminal or a careless script never ends the
    // supervision: the WAN would be left without a watch.
    ::signal(SIGINT, SIG_IGN);
    log_open("dial");
    logmsg(4, "Redial start");
    io_set(6, 1);  // power of cellular module 1
    static redial_daemon d;
    redial_init(d);
    for (;;) redial_pass(d);
}
