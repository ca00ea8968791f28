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
#include "common/platform/wan.h"
#include "core/instance.h"
#include "core/link.h"

void set_tcp_keepalive(int fd, int seconds)
{
    int on = 1;
    int secs = seconds ? seconds : 60;
    int cnt = 3;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) logmsg(3, "enable keepalive fail");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) < 0) logmsg(3, "set keepidle fail");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) < 0) logmsg(3, "set keepinterval fail");
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) < 0) logmsg(3, "set keepcnt fail");
}

int dtu_resolve(const char* host, int port, sockaddr_in* addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &addr->sin_addr) == 1) return 0;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        logmsg(3, "Get host %s error %d", host, rc == EAI_SYSTEM ? errno : rc);
        return -1;
    }
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    addr->sin_addr = sin->sin_addr;
    addr->sin_family = AF_INET;
    freeaddrinfo(res);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr->sin_addr, dotted, sizeof dotted);
    logmsg(6, "Resolved: %s[%s]", host, dotted);
    return 0;
}

int dtu_resolve(dtu_link* link)
{
    return dtu_resolve(link->host, link->server_port, &link->peer);
}

int dtu_wan_up()
{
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
    if (link->trans && link->trans->close) link->trans->close(link);
    dtu_write_status();
}
