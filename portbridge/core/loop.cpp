// One pass of an instance's select loop.
#include "core/loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/log.h"
#include "core/cache.h"
#include "core/connmgr.h"
#include "core/instance.h"
#include "core/serial.h"

namespace {

// select() cannot watch descriptors at or beyond FD_SETSIZE.
void watch(int fd, fd_set* set, int& maxfd)
{
    if (fd < 0 || fd >= FD_SETSIZE) return;
    FD_SET(fd, set);
    if (fd > maxfd) maxfd = fd;
}

bool is_set(int fd, const fd_set* set) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set); }

void disconnect(dtu_link& l)
{
    logmsg(6, "(%d)Disconnected\r\n", l.link_no);
    if (l.proto && l.proto->stop) l.proto->stop(&l);
    if (l.trans && l.trans->close) l.trans->close(&l);
    dtu_write_status();
}

void heartbeats(dtu_instance& in)
{
    dtu_loop_state& st = in.loop;
    for (dtu_link& l : in.links) {
        if (!l.active) continue;
        if (l.fd < 0) {
            st.tmo.tv_sec = 1;
        } else if (l.proto && l.proto->heartbeat && l.proto->heartbeat(nullptr, &l)) {
            st.tmo.tv_sec = 1;
        }
    }
}

}  // namespace

int dtu_server_accept(int listen_fd, dtu_instance& in)
{
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    int s = accept(listen_fd, reinterpret_cast<sockaddr*>(&from), &flen);
    if (s < 0) {
        logmsg(3, "Server accept errno %d", errno);
        return -1;
    }
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    for (int i = 0; i < DTU_MAX_LINKS; i++) {
        dtu_link& l = in.links[i];
        if (l.active) continue;
        // A client that stops reading must not stall the instance: its sends
        // give EAGAIN and what it has not taken waits as the link's tail.
        int fl = fcntl(s, F_GETFL, 0);
        if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);
        l.active = 1;
        l.link_no = i + 1;
        l.fd = s;
        l.connecting_fd = -1;
        l.peer = from;
        dtu_net_drop_pending(&l);
        logmsg(6, "(%d)Connect %s:%d\r\n", l.link_no, a, ntohs(from.sin_port));
        if (l.proto && l.proto->start) l.proto->start(&l);
        dtu_write_status();
        return 0;
    }
    logmsg(4, "Client full refuse %s:%d", a, ntohs(from.sin_port));
    close(s);
    return 0;
}

void dtu_link_read(dtu_link& l, uint8_t* buf)
{
    int n = l.trans->read(l.fd, buf, DTU_NET_RXBUF);
    if (n > 0) {
        l.net_rx += static_cast<uint32_t>(n);
        dtu_write_pkt_stats();
        l.data_time = dtu_time_now();
        if (dtu_self().showpkt) {
            logmsg(6, "(%d)NET>", l.link_no);
            DUMP_BUFFER(n, buf);
        }
        if (l.proto && l.proto->net_recv) l.proto->net_recv(nullptr, &l, buf, n);
        return;
    }
    if (n == 0) {
        // A datagram socket has no end of stream: 0 bytes is an empty datagram.
        if (l.trans->is_tcp) disconnect(l);
        return;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
    disconnect(l);
}

int dtu_loop_pass(dtu_instance& in)
{
    dtu_loop_state& st = in.loop;
    const bool downlink = in.cfg.downlink_mode != 0;
    const bool server = in.cfg.mode == 2;

    // The UART101NET thread, whenever it does not run.
    if (in.cfg.config_velkangps) uart101net_start();

    // An incomplete serial chunk is finished by silence: come back soon.
    if (!downlink && dtu_serial_chunk_pending(in)) st.tmo.tv_sec = 0;

    // Short links come up with data and go down when it stops.
    if (in.cfg.short_link_mode) dtu_short_link_step(in);

    // Heartbeats only on a pass that would otherwise wait the full 5 s.
    if (st.tmo.tv_sec == 5) heartbeats(in);

    // Wait for the sockets and ports, or for the timeout.
    fd_set rset, wset;
    FD_ZERO(&rset);
    FD_ZERO(&wset);
    int maxfd = -1;
    if (server) watch(st.tcp_srv, &rset, maxfd);
    for (dtu_link& l : in.links) {
        if (!l.active) continue;
        watch(l.fd, &rset, maxfd);
        watch(l.connecting_fd, &wset, maxfd);
        if (l.fd >= 0 && dtu_net_pending(&l)) watch(l.fd, &wset, maxfd);
    }
    for (dtu_serial& s : in.serials) {
        if (s.fd < 0) continue;
        watch(s.fd, &rset, maxfd);
        if (!dtu_serial_ring_empty(s)) watch(s.fd, &wset, maxfd);
    }
    if (downlink) watch(st.downlink_srv, &rset, maxfd);
    st.tmo.tv_usec = 10000;
    if (st.tmo.tv_sec == 0 && !downlink && dtu_serial_chunk_pending(in))
        st.tmo.tv_usec = dtu_serial_chunk_wait_us(in);
    logmsg(7, "%s, %d %d\r\n", "dtu_main", __LINE__, static_cast<int>(st.tmo.tv_sec));
    if (dtu_pkt_stats_due()) {
        dtu_pkt_stats_flush();
    } else if (dtu_pkt_stats_dirty()) {
        // Bring the byte counters up to date before going to sleep.
        fd_set r = rset, w = wset;
        struct timeval now{0, 0};
        if (select(maxfd + 1, &r, &w, nullptr, &now) == 0) dtu_pkt_stats_flush();
    }
    struct timeval wait = st.tmo;
    int rc = select(maxfd + 1, &rset, &wset, nullptr, &wait);
    if (rc < 0) {
        logmsg(3, "main select error %d", errno);
        return -1;
    }

    // Serial output, or the downlink connection; the links' unsent tails.
    if (!downlink) {
        for (dtu_serial& s : in.serials)
            if (s.fd >= 0 && is_set(s.fd, &wset)) dtu_serial_drain(&s);
    } else if (is_set(st.downlink_srv, &rset)) {
        if (downlink_accept(st.downlink_srv) < 0) return -1;
    }
    for (dtu_link& l : in.links)
        if (l.active && l.fd >= 0 && dtu_net_pending(&l) && is_set(l.fd, &wset)) dtu_net_flush(&l);

    // Links: accept (server) or connect (client).
    if (server) {
        if (is_set(st.tcp_srv, &rset) && dtu_server_accept(st.tcp_srv, in) < 0) return -1;
    } else {
        dtu_backup_switch(in);
        dtu_connect_step(&wset, in);
        dtu_15s_rule(in);
    }

    // Link reads; a link that is not waiting for its registration keeps
    // the link watchdog quiet.
    for (dtu_link& l : in.links) {
        if (!l.active || l.fd < 0) continue;
        if (!l.proto || !l.proto->state || l.proto->state(&l) != PROTO_UNREG) in.watchdog_time = dtu_time_now();
        if (!is_set(l.fd, &rset)) continue;
        // The UDP server's slots share one socket: the first slot reads it.
        FD_CLR(l.fd, &rset);
        dtu_link_read(l, st.rxbuf);
    }

    // Link watchdog, LED notice, WAN-down rule.
    dtu_watchdog_step(in);

    // Serial ports to the cache, then the cache to the links.
    if (dtu_serial_receive_step(&rset, in) < 0) return -1;
    dtu_cache_drain(in);

    // The next pass waits up to 5 s unless something asks for less.
    st.tmo.tv_sec = 5;
    return 0;
}
