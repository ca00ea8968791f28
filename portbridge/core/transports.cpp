// The four transports of a link: TCP client, UDP client, the accepted side
// of the TCP server and the peer table of the UDP server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/sock.h"
#include "core/instance.h"
#include "core/link.h"

namespace {

// Takes the descriptor by reference and leaves -1 in it, so closing a link twice is harmless. The
// loop forgets the number before the close, while it still belongs to this socket; afterwards the
// kernel may give it to a new one.
void close_fd(int& fd)
{
    if (fd >= 0) {
        dtu_loop_forget(fd);
        ::close(fd);
    }
    fd = -1;
}

// Returns buf so that the call can stand in a log argument list. buf must hold INET_ADDRSTRLEN
// bytes, and two addresses in use together need two buffers.
const char* dotted(const sockaddr_in& a, char* buf)
{
    inet_ntop(AF_INET, &a.sin_addr, buf, INET_ADDRSTRLEN);
    return buf;
}

}  // namespace

int tcp_client_connect(dtu_link* link)
{
    static const sock_texts texts = {
        .socket = {"open net error %d"},
        .reuseaddr = {"Reuseaddr errno %d", "Reuseaddr err"},
        .bad_addr = {"bad my addr"},
        .bind = {"Bind errno %d", "Bind err"},
        .nonblock = {"net non_block error %d"},
        .connect = {"connect error %d"},
    };
    sock_connect_opts o;
    o.type = SOCK_STREAM;
    o.peer = link->peer;
    o.bind = true;
    o.bind_addr = nvram_safe_get("lan_ipaddr");
    o.bind_port = link->local_port;
    o.reuseaddr = true;
    o.nonblock = true;
    // Completion always goes through tcp_client_check, even when the connect
    // finished at once.
    link->connecting_fd = sock_connect(o, texts);
    return link->connecting_fd;
}

// Expects connecting_fd to have turned writable, which a failed connect causes too. Failure closes
// both descriptors and returns -1; success moves the socket to link->fd.
int tcp_client_check(dtu_link* link)
{
    static const sock_texts texts = {
        .so_error_call = {"getsockopt error %d"},
        .so_error = {"getsockopt err %d"},
    };
    int s = link->connecting_fd;
    if (sock_connect_result(s, texts) < 0) {
        close_fd(link->connecting_fd);
        close_fd(link->fd);
        return -1;
    }
    // A plain link without heartbeats relies on keep-alive for liveness.
    bool plain_silent = link->proto == &PLAIN_ops && link->heart_str[0] == '\0';
    set_tcp_keepalive(s, plain_silent ? link->heart_interval : 0);
    socklen_t alen = sizeof link->local;
    // Reads back the address in use, because a local_port of 0 leaves the choice to the kernel and
    // the status file prints link->local.
    getsockname(s, reinterpret_cast<sockaddr*>(&link->local), &alen);
    // The socket now belongs to link->fd alone. Left in both fields, it would be closed twice by
    // link_close.
    link->connecting_fd = -1;
    link->fd = s;
    dtu_net_drop_pending(link);
    link->txq_time = timeval{};
    // 0 arms the send-queue watchdog, where -1 keeps it off.
    link->txq_last = 0;
    logmsg(6, "(%d)TCP Connected\r\n", link->link_no);
    return s;
}

int udp_client_open(dtu_link* link)
{
    static const sock_texts texts = {
        .socket = {"open net error %d"},
        .bind = {"Bind errno %d", "Bind err"},
        .connect = {"connect error %d"},
    };
    sock_connect_opts o;
    o.type = SOCK_DGRAM;
    o.peer = link->peer;
    // Port 0 skips the bind, and the kernel picks a port when it connects.
    o.bind = link->local_port != 0;
    o.bind_port = link->local_port;
    o.nonblock = false;
    int s = sock_connect(o, texts, &link->local);
    if (s < 0) {
        link->fd = -1;
        return -1;
    }
    if (link->local.sin_addr.s_addr == 0) {
        in_addr wan{};
        if (inet_pton(AF_INET, nvtmp_safe_get("wan_ipaddr"), &wan) == 1) link->local.sin_addr = wan;
    }
    link->fd = s;
    dtu_net_drop_pending(link);
    logmsg(6, "(%d)UDP Connected\r\n", link->link_no);
    return s;
}

int sock_read(int fd, uint8_t* buf, int size)
{
    // Never blocks: a UDP client's socket is a blocking one.
    return static_cast<int>(recv(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT));
}

// The socket is connected, so the peer is not needed. MSG_NOSIGNAL turns a write to a closed
// connection into an error return instead of a SIGPIPE, and a TCP send may take fewer than len
// bytes.
int sock_write(int fd, const uint8_t* data, int len, const sockaddr_in* /*peer*/)
{
    return static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

// In server mode (2) the slot becomes free for another client. In other modes active and link_no
// stay, so the link keeps its place and number.
void link_close(dtu_link* link)
{
    close_fd(link->connecting_fd);
    close_fd(link->fd);
    dtu_net_drop_pending(link);
    if (dtu_self().cfg.mode == 2) {
        link->link_no = 0;
        link->active = 0;
    }
}

// One socket serves all slots, so the sender's address and port choose the slot. A known sender
// changes nothing; a new one takes the lowest free slot or replaces the earliest. Empty datagrams
// and errors return before the table is touched.
int udp_server_read(int fd, uint8_t* buf, int size)
{
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    int n = static_cast<int>(
        recvfrom(fd, buf, static_cast<size_t>(size), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen));
    if (n <= 0) return n;

    int free_slot = -1;
    for (int i = 0; i < DTU_MAX_LINKS; i++) {
        dtu_link& l = dtu_self().links[i];
        // A zero stamp marks a slot that has had no sender. The active flag cannot tell, since
        // udp_server_open sets it on slot 0 before any datagram arrives.
        if (l.stamp.tv_sec == 0) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (l.peer.sin_addr.s_addr == from.sin_addr.s_addr && l.peer.sin_port == from.sin_port) return n;
    }
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    dtu_link* slot;
    if (free_slot >= 0) {
        slot = &dtu_self().links[free_slot];
        logmsg(6, "new udp client %s:%d", dotted(from, a), ntohs(from.sin_port));
        slot->active = 1;
        slot->link_no = free_slot + 1;
    } else {
        // Every slot used: the client first seen earliest gives way.
        slot = &dtu_self().links[0];
        // Only whole seconds count, and the strict comparison keeps the lowest slot on a tie:
        // stamps 10, 10, 12 give slot 0.
        for (dtu_link& l : dtu_self().links)
            if (l.stamp.tv_sec < slot->stamp.tv_sec) slot = &l;
        logmsg(6, "udp client be replaced");
        logmsg(6, "old client %s:%d", dotted(slot->peer, a), ntohs(slot->peer.sin_port));
        logmsg(6, "new client %s:%d", dotted(from, b), ntohs(from.sin_port));
    }
    slot->peer = from;
    // Set only when a sender is learnt, not on its later datagrams, so replacement goes by first
    // arrival and not by recent traffic.
    slot->stamp = dtu_time_now();
    if (slot->proto && slot->proto->start) slot->proto->start(slot);
    dtu_write_status();
    return n;
}

int udp_server_write(int fd, const uint8_t* data, int len, const sockaddr_in* peer)
{
    // True for slot 0 before its first datagram and for a slot cleared by udp_server_close.
    if (!peer || peer->sin_addr.s_addr == 0 || peer->sin_port == 0) {
        logmsg(6, "invalid addr");
        return -1;
    }
    return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(peer), sizeof *peer));
}

void udp_server_close(dtu_link* link)
{
    // The socket is the server's and stays open; the slot stays used.
    link->peer.sin_addr.s_addr = 0;
    // With address and port zero, writes to the slot fail, its status line is left out, and the
    // same client's next datagram counts as a new sender.
    link->peer.sin_port = 0;
    dtu_write_status();
}

const dtu_trans_ops tcp_client_trans = {1, tcp_client_connect, tcp_client_check, sock_read, sock_write, link_close};
// There is no check step, because udp_client_open sets link->fd before it returns. The server
// tables have no connect step either: their sockets come from the listening side.
const dtu_trans_ops udp_client_trans = {0, udp_client_open, nullptr, sock_read, sock_write, link_close};
const dtu_trans_ops tcp_server_trans = {1, nullptr, nullptr, sock_read, sock_write, link_close};
const dtu_trans_ops udp_server_trans = {0, nullptr, nullptr, udp_server_read, udp_server_write, udp_server_close};
