// clientwatch: every wd_timeout minutes, prune the captive portal's client
// list, rewrite and run the per-client QoS scripts when it changed, and
// release the leases of unlisted clients.  Runs in the foreground.
#include "watch.h"

#include "common/platform/log.h"
#include "common/platform/sleep.h"

int main()
{
    static clientwatch cw;
    const unsigned wait = clientwatch_wait_seconds();
    logmsg(6, "clientwatch: starting now...., nWaitTime=%d!", static_cast<int>(wait));
    for (;;) {
        clientwatch_pass(&cw);
        router_sleep(wait);
    }
}
