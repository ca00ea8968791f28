// The TCP server and the UDP server of an instance (server mode): five link
// slots on the instance's server port.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/platform/log.h"
#include "common/platform/rc.h"
#include "core/instance.h"
#include "core/link.h"

namespace {

const dtu_proto_ops* server_proto(int type)
{
    switch (type) {
    case 7: return &MBGW_ops;
    case 10: return &CONV101_ops;
    default: return &PLAIN_ops;
    }
}

void set_proto(dtu_link& l, const dtu_proto_ops* proto)
{
    if (l.priv && l.proto && l.proto != proto && l.proto->stop) l.proto->stop(&l);
    l.proto = proto;
}

// Binds s to any address and port; a port outside 1..65535 is refused
// rather than wrapped into another port.
// A server slot: free, on the listening address, no send-queue watchdog.
void init_server_slot(dtu_link& l, int fd, const sockaddr_in& addr, const dtu_trans_ops* trans,
                      const dtu_proto_ops* proto)
{
    l.active = 0;
    l.link_no = 0;
    l.connecting_fd = -1;
    l.fd = fd;
    l.local = addr;
    l.host[0] = '\0';
    l.txq_last = -1;
    l.txq_timeout = 0;
    l.trans = trans;
    set_proto(l, proto);
    dtu_net_drop_pending(&l);
}

int bind_any(int s, int port, sockaddr_in* addr)
{
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_ANY);
    if (port <= 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    addr->sin_port = htons(static_cast<uint16_t>(port));
    return bind(s, reinterpret_cast<sockaddr*>(addr), sizeof *addr);
}

}  // namespace

int tcp_server_open()
{
    int port = dtu_setting_int(dtu_servport_key());
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        logmsg(3, "Server errno %d", errno);
        perror("Server err");
        return -1;
    }
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        logmsg(3, "Reuseaddr errno %d", errno);
        perror("Reuseaddr err");
        close(s);
        return -1;
    }
    sockaddr_in addr;
    if (bind_any(s, port, &addr) < 0) {
        logmsg(3, "Bind errno %d", errno);
        perror("Bind err");
        close(s);
        return -1;
    }
    if (listen(s, 10) < 0) {
        logmsg(3, "Listen errno %d", errno);
        perror("Listen err");
        close(s);
        return -1;
    }
    const dtu_proto_ops* proto = server_proto(dtu_self().cfg.server_type);
    for (dtu_link& l : dtu_self().links) init_server_slot(l, -1, addr, &tcp_server_trans, proto);
    sysprintf("iptables -D INPUT -p tcp --dport %d -j ACCEPT", port);
    sysprintf("iptables -I INPUT -p tcp --dport %d -j ACCEPT", port);
    logmsg(6, "TCP Server Listen ANY:%d", port);
    set_tcp_keepalive(s, 0);
    return s;
}

int udp_server_open()
{
    int port = dtu_setting_int(dtu_servport_key());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        logmsg(3, "open net error %d", errno);
        return -1;
    }
    sockaddr_in addr;
    if (bind_any(s, port, &addr) < 0) {
        logmsg(3, "Bind errno %d", errno);
        perror("Bind err");
        close(s);
        return -1;
    }
    for (dtu_link& l : dtu_self().links) {
        init_server_slot(l, s, addr, &udp_server_trans, &PLAIN_ops);
        // Senders are learnt anew on the new socket: a sender remembered from
        // an earlier run would otherwise count as known to an inactive slot
        // and never receive data again.
        l.stamp = timeval{};
        l.peer = sockaddr_in{};
    }
    dtu_self().links[0].active = 1;
    if (PLAIN_ops.start) PLAIN_ops.start(&dtu_self().links[0]);
    sysprintf("iptables -D INPUT -p udp --dport %d -j ACCEPT", port);
    sysprintf("iptables -I INPUT -p udp --dport %d -j ACCEPT", port);
    logmsg(6, "UDP Server ANY:%d", port);
    return s;
}
