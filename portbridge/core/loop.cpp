// One pass of an instance's select loop.
#include "core/loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/log.h"
#include "common/platform/sock.h"
#include "core/cache.h"
#include "core/connmgr.h"
#include "core/instance.h"
#include "core/serial.h"

namespace {

// The pass's descriptor sets, known to the instance while the pass runs so
// that a descriptor closed by any step leaves both sets at once.
struct pass_sets {
    dtu_loop_state& st;
    fd_watch w;
    explicit pass_sets(dtu_loop_state& s) : st(s) { st.pass = &w; }
    ~pass_sets() { st.pass = nullptr; }
};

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

void dtu_loop_forget(int fd)
{
    dtu_loop_state& st = dtu_self().loop;
    if (st.pass) st.pass->forget(fd);
}

int dtu_server_accept(int listen_fd, dtu_instance& in)
{
    static const sock_texts texts = {.accept = {"Server accept errno %d"}};
    sockaddr_in from{};
    // A client that stops reading must not stall the instance: its sends
    // give EAGAIN and what it has not taken waits as the link's tail.
    int s = sock_accept(listen_fd, &from, true, texts);
    if (s < 0) return -1;
    char a[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
    for (int i = 0; i < DTU_MAX_LINKS; i++) {
        dtu_link& l = in.links[i];
        if (l.active) continue;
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

int dtu_link_read(dtu_link& l, uint8_t* buf)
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
        return n;
    }
    if (n == 0) {
        // A datagram socket has no end of stream: 0 bytes is an empty datagram.
        if (l.trans->is_tcp) disconnect(l);
        return 0;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    disconnect(l);
    return -1;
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
    pass_sets sets(st);
    fd_watch& w = sets.w;
    if (server) w.want_read(st.tcp_srv);
    // Back-pressure: a TCP link is not read while an output ring lacks room
    // for what one read may bring, so TCP holds the centre back instead of
    // the ring dropping; UDP cannot be held back and keeps the drop rule.
    // Heartbeats and frames going out are not affected.
    const bool net_hold = !dtu_serial_takes_net_read(in);
    bool tail_waits = false;
    for (dtu_link& l : in.links) {
        if (!l.active) continue;
        if (!(net_hold && l.trans && l.trans->is_tcp)) w.want_read(l.fd);
        w.want_write(l.connecting_fd);
        if (l.fd >= 0 && dtu_net_pending(&l)) {
            w.want_write(l.fd);
            tail_waits = true;
        }
    }
    for (dtu_serial& s : in.serials) {
        if (s.fd < 0) continue;
        // The downlink connection is a TCP source too: it waits while a
        // centre holds back a frame's rest or the cache is nearly full.
        if (!(downlink && (tail_waits || !dtu_cache_has_room(in)))) w.want_read(s.fd);
        if (!dtu_serial_ring_empty(s)) w.want_write(s.fd);
    }
    if (downlink) w.want_read(st.downlink_srv);
    st.tmo.tv_usec = 10000;
    if (st.tmo.tv_sec == 0 && !downlink && dtu_serial_chunk_pending(in))
        st.tmo.tv_usec = dtu_serial_chunk_wait_us(in);
    logmsg(7, "%s, %d %d\r\n", "dtu_main", __LINE__, static_cast<int>(st.tmo.tv_sec));
    if (dtu_pkt_stats_due()) dtu_pkt_stats_flush();
    struct timeval wait = st.tmo;
    // Byte counters not yet in their file: wake up when they are due at
    // the latest, so an idle loop never leaves them stale for long.
    if (dtu_pkt_stats_dirty()) {
        int us = dtu_pkt_stats_due_in_us();
        if (wait.tv_sec > 0 || wait.tv_usec > us) {
            wait.tv_sec = 0;
            wait.tv_usec = us;
        }
    }
    if (w.wait(&wait) < 0) {
        logmsg(3, "main select error %d", errno);
        return -1;
    }

    // Serial output, or the downlink connection; the links' unsent tails.
    for (dtu_serial& s : in.serials)
        if (s.fd >= 0 && w.writable(s.fd)) dtu_serial_drain(&s);
    if (downlink && w.readable(st.downlink_srv)) {
        if (downlink_accept(st.downlink_srv) < 0) return -1;
    }
    for (dtu_link& l : in.links)
        if (l.active && l.fd >= 0 && dtu_net_pending(&l) && w.writable(l.fd)) dtu_net_flush(&l);

    // Links: accept (server) or connect (client).
    if (server) {
        if (w.readable(st.tcp_srv) && dtu_server_accept(st.tcp_srv, in) < 0) return -1;
    } else {
        dtu_backup_switch(in);
        dtu_connect_step(&w.wr, in);
        dtu_15s_rule(in);
    }

    // Link reads; a link that is not waiting for its registration keeps
    // the link watchdog quiet.
    for (dtu_link& l : in.links) {
        if (!l.active || l.fd < 0) continue;
        if (!l.proto || !l.proto->state || l.proto->state(&l) != PROTO_UNREG) in.watchdog_time = dtu_time_now();
        if (!w.readable(l.fd)) continue;
        // The UDP server's slots share one socket: the first slot reads it.
        FD_CLR(l.fd, &w.rd);
        // A full read from a TCP stream means more is waiting: take a few
        // more reads while the serial outputs have room, one wake-up for
        // several reads.
        const bool stream = l.trans && l.trans->is_tcp;
        for (int i = 0; i < DTU_NET_READS_PER_PASS; i++) {
            if (dtu_link_read(l, st.rxbuf) < DTU_NET_RXBUF || !stream) break;
            if (!l.active || l.fd < 0 || !dtu_serial_takes_net_read(in)) break;
        }
    }

    // Link watchdog, LED notice, WAN-down rule.
    dtu_watchdog_step(in);

    // Serial ports to the cache, then the cache to the links.
    if (dtu_serial_receive_step(&w.rd, in) < 0) return -1;
    dtu_cache_drain(in);

    in.links_up.store(dtu_any_link_up(), std::memory_order_relaxed);

    // The next pass waits up to 5 s unless something asks for less.
    st.tmo.tv_sec = 5;
    return 0;
}
