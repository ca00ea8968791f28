// Routines the transports, the loop and the protocols share: the link array,
// keep-alive set-up, name resolution, WAN and link checks, the link reset.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/sock.h"
#include "common/platform/wan.h"
#include "core/instance.h"
#include "core/link.h"

// Helpers that act on one link or read the instance's shared link array. Name resolution fills the
// peer address a transport uses, the two checks answer 1 or 0, and a reset closes through the
// link's own transport table.
void set_tcp_keepalive(int fd, int seconds)
{
    static const sock_texts texts = {
        .keepalive = {"enable keepalive fail"},
        .keepidle = {"set keepidle fail"},
        .keepintvl = {"set keepinterval fail"},
        .keepcnt = {"set keepcnt fail"},
    };
    // Idle time and probe interval are the same: 0 gives 60 s, so a silent peer is given up after
    // about 60 + 3 x 60 = 240 s.
    int secs = seconds ? seconds : 60;
    sock_keepalive(fd, secs, secs, 3, texts);
}

int dtu_resolve(const char* host, int port, sockaddr_in* addr)
{
    int err = 0;
    int rc = sock_resolve(host, port, addr, &err);
    if (rc < 0) {
        logmsg(3, "Get host %s error %d", host, err);
        return -1;
    }
    if (rc == 1) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
        logmsg(6, "Resolved: %s[%s]", host, dotted);
    }
    return 0;
}

int dtu_resolve(dtu_link* link)
{
    return dtu_resolve(link->host, link->server_port, &link->peer);
}

int dtu_wan_up()
{
    // Unless the setting is "1", the WAN counts as up without a check.
    if (!nvram_match("dtu_check_link_mode", "1")) return 1;
    return check_wan_link() != 0 ? 1 : 0;
}

int dtu_any_link_up()
{
    for (const dtu_link& l : dtu_self().links)
        if (l.active && l.fd >= 0) return 1;
    return 0;
}

void dtu_link_reset(dtu_link* link)
{
    logmsg(6, "(%d)Reset\r\n", link->link_no);
    // Closed first, so the status file is rewritten after the link's state changed.
    if (link->trans && link->trans->close) link->trans->close(link);
    dtu_write_status();
}
