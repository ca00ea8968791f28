// The keep-online test of a WAN link: probes to the two keep-online hosts.
#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "common/platform/sock.h"
#include "common/platform/wan.h"
#include "redial/daemon.h"

// The hosts are tried in order and the first to pass makes the link online; the second is probed
// only if the first was empty, unresolved or failed. An empty host is no failure, so with both
// empty the result stays 1.
int keeponline_ok(redial_daemon& d, int mode, const char* iface, const char* gateway, const char* host1,
                  const char* host2, int count)
{
    // In mode 7 the bridge watches its own centre links and asks for WAN
    // restarts itself, so its configured client mode is the test.
    if (mode == 7 && nvram_match("dtu_mode", "1") && nvram_safe_get("dtu_clientmode")[0] != '\0' &&
        nvram_int("dtu_cli_tmot") != 0)
        return 1;
    // Without a configured bridge client, mode 7 is an ordinary ping test.
    if (mode == 7) mode = 2;
    if (!iface || !host1 || !host2) {
        logmsg(4, "kpon param emtpy");
        return 0;
    }
    // More than half must agree: for a count of 5, half is 2 and the third equal outcome decides.
    // An even count can end in a tie, which leaves result as it was.
    int half = count / 2;
    int result = 1;
    const char* hosts[2] = {host1, host2};
    for (int i = 0; i < 2; ++i) {
        const char* host = hosts[i];
        if (!*host) {
            logmsg(6, "host%d empty", i);
            continue;
        }
        sockaddr_in addr{};
        int err = 0;
        if (sock_resolve(host, 0, &addr, &err) < 0) {
            logmsg(4, "unknown host%d [%s]", i, host);
            // A name that does not resolve counts as a failed host, but the second can still prove
            // the link.
            result = 0;
            continue;
        }
        char dotted[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
        if (gateway) {
            logmsg(7, "add %s %s %s", iface, dotted, gateway);
            // The full mask makes this a route to the one host, so its probes go through this
            // link's gateway whatever the default route is.
            route_add(iface, 0, dotted, gateway, "255.255.255.255");
        }
        int ok = 0, failed = 0;
        for (int attempt = 0; attempt < count; ++attempt) {
            // Any other mode leaves 0, and a probe's -1 is not 1 either, so both count as
            // failures.
            int r = 0;
            if (mode == 6)
                r = d.tracert(iface, 1, 3, dotted);
            else if (mode == 2)
                r = d.ping(nullptr, iface, 1, 3, dotted);
            if (r == 1)
                ++ok;
            else
                ++failed;
            if (ok > half) {
                logmsg(6, "Kpon:%s %s[%s] success(s:%d/%d)", iface, host, dotted, ok, count);
                result = 1;
                break;
            }
            if (failed > half) {
                logmsg(4, "Kpon:%s %s[%s] fail(f:%d/%d)", iface, host, dotted, failed, count);
                result = 0;
                break;
            }
        }
        // The probe loop leaves by break, never by return, so the route added above is removed on
        // success and failure alike.
        if (gateway) {
            route_del(iface, 0, dotted, gateway, "255.255.255.255");
            logmsg(7, "del %s %s %s", iface, dotted, gateway);
        }
        if (result == 1) return 1;
    }
    return result;
}
