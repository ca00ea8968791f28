// The TCP server and the UDP server of an instance (server mode): five link
// slots on the instance's server port.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/platform/log.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "common/platform/sock.h"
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

}  // namespace

int tcp_server_open()
{
    // A port outside 1..65535 is refused rather than wrapped into another port.
    static const sock_texts texts = {
        .socket = {"Server errno %d", "Server err"},
        .reuseaddr = {"Reuseaddr errno %d", "Reuseaddr err"},
        .bind = {"Bind errno %d", "Bind err"},
        .listen = {"Listen errno %d", "Listen err"},
    };
    int port = nvram_int(dtu_servport_key());
    sockaddr_in addr;
    int s = sock_listen({.type = SOCK_STREAM, .port = port, .backlog = 10}, texts, &addr);
    if (s < 0) return -1;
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
    static const sock_texts texts = {
        .socket = {"open net error %d"},
        .bind = {"Bind errno %d", "Bind err"},
    };
    int port = nvram_int(dtu_servport_key());
    sockaddr_in addr;
    int s = sock_listen({.type = SOCK_DGRAM, .port = port, .reuseaddr = false}, texts, &addr);
    if (s < 0) return -1;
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
