// Small helpers shared by the link tests: clean link and serial records and
// connected loopback TCP pairs with small socket buffers.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"

namespace linkkit {

inline void reset_records()
{
    // The records start zeroed (fd 0): only sockets a test gave them are closed.
    static bool first = true;
    for (dtu_link& l : dtu_self().links) {
        if (l.priv && l.proto && l.proto->stop) l.proto->stop(&l);
        if (!first && l.fd >= 0 && l.trans != &udp_server_trans) ::close(l.fd);
    }
    first = false;
    // A fresh instance record, as a new process would have it.
    dtu_instance_renew();
    for (dtu_link& l : dtu_self().links) {
        l.fd = l.connecting_fd = -1;
        l.txq_last = -1;
    }
    for (dtu_serial& s : dtu_self().serials) s.fd = -1;
    dtu_self().cfg.mode = 1;
}

inline sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline int bound_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A connected loopback TCP pair: `sender` non-blocking with a small send
// buffer, `receiver` with a small receive buffer, so a receiver that stops
// reading fills the path after a few kilobytes.
struct tcp_pair {
    int sender = -1;
    int receiver = -1;
    tcp_pair(int sndbuf = 4096, int rcvbuf = 4096)
    {
        int lst = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a = loopback(0);
        bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lst, 1);
        sender = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        a = loopback(bound_port(lst));
        connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
        receiver = accept(lst, nullptr, nullptr);
        ::close(lst);
        fcntl(sender, F_SETFL, fcntl(sender, F_GETFL, 0) | O_NONBLOCK);
    }
    ~tcp_pair()
    {
        if (receiver >= 0) ::close(receiver);
    }
};

}  // namespace linkkit
