// The client connection manager.  Every "now" here is the monotonic clock,
// so a wall-clock step neither stops redialling nor fires the watchdog.
#include "core/connmgr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/wan.h"
#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"


namespace {

// The first limits how long a started connect may stay unfinished; the second is how long a
// connection must last before its failed attempts are forgotten.
enum { CONNECT_TIMEOUT_MS = 5000, CYCLE_END_MS = 15000 };

// A protocol without a state operation is not treated as unregistered, so its link counts as
// usable once connected.
bool unregistered(dtu_link& l) { return l.proto && l.proto->state && l.proto->state(&l) == PROTO_UNREG; }

bool connecting(const dtu_link& l) { return l.connecting_fd >= 0; }
bool connected(const dtu_link& l) { return l.fd >= 0; }

// A zero time means "not set": a zero stamp makes a link due at once, and a zero data_time means
// no connection is being timed.
void zero_tv(timeval& tv) { tv.tv_sec = tv.tv_usec = 0; }

// The loop has to forget the descriptor before it is closed, since the system may give the same
// number to the next socket. Call it only while connecting.
void close_connecting(dtu_link& l)
{
    dtu_loop_forget(l.connecting_fd);
    close(l.connecting_fd);
    l.connecting_fd = -1;
}

// Asks redial to restart each WAN that runs keep-online mode 7.
void wan_restart_request()
{
    if (nvram_match("w1_kponm", "7")) nvtmp_set("qtxstopwan1", "1");
    if (nvram_match("w2_kponm", "7")) nvtmp_set("qtxstopwan2", "1");
}

// Runs for a connection made at once as well as for one completed later. The stamp starts the 15
// second rule, data_time the idle time of short-link mode.
void link_started(dtu_link& l)
{
    const timeval& now = dtu_time_now();
    l.stamp = now;
    l.data_time = now;
    if (l.proto && l.proto->start) l.proto->start(&l);
    dtu_write_status();
}

// Makes one dial attempt if the link is due. With redialtm 3, attempts 1 to 3 dial and the third
// also asks for the WAN restart. After the longer wait the count reaches 4, is set back to 0 and
// nothing is dialled; a later step begins the next round.
void attempt(dtu_link& l, const dtu_instance& in)
{
    if (!dtu_link_due(l, in)) return;
    const timeval now = dtu_time_now();

    l.redial_count++;
    if (l.redial_count == in.cfg.redialtm) wan_restart_request();
    if (l.redial_count > in.cfg.redialtm) {
        l.redial_count = 0;
        return;
    }
    // Unlike redial_count this runs on across rounds, and only a connection that lasts clears it.
    // A limit of 0 turns the reboot off.
    l.redial_total++;
    if (in.cfg.redial_totaltm != 0 && l.redial_total > in.cfg.redial_totaltm)
        reboot_request("Reboot: DTU Connect total timeout");

    if (dtu_resolve(&l) < 0) return;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &l.peer.sin_addr, ip, sizeof ip);
    logmsg(6, "(%d)Connect %s:%d(%s)\r\n", l.link_no, ip, ntohs(l.peer.sin_port), l.trans->is_tcp == 1 ? "TCP" : "UDP");
    if (!l.trans->open) return;
    l.trans->open(&l);
    // Opening may connect at once or leave the connect in progress. In the second case the stamp
    // starts the timeout that follow_connect checks.
    if (connected(l)) {
        link_started(l);
    } else if (connecting(l)) {
        l.stamp = now;
    }
}

void follow_connect(dtu_link& l, const fd_set* writable)
{
    // The set may be null, in which case only the timeout is checked.
    if (writable && FD_ISSET(l.connecting_fd, writable) && l.trans->check_open) {
        l.trans->check_open(&l);
        if (connected(l)) {
            link_started(l);
            return;
        }
    }
    // check_open can end the attempt itself; there is then no descriptor left to time out or
    // close.
    if (!connecting(l)) return;
    if (tv_diff_ms(dtu_time_now(), l.stamp) > CONNECT_TIMEOUT_MS) {
        logmsg(6, "(%d)Connect timeout\r\n", l.link_no);
        close_connecting(l);
    }
}

// Needs a row that loaded completely and a link that short-link mode has not put to rest.
bool may_activate(const dtu_link& l) { return l.link_no > 0 && l.allowed; }

}  // namespace

// Below redialtm attempts the wait is redialivl_ms, at exactly redialtm it is redialwait_ms. A
// zero stamp skips the wait.
bool dtu_link_due(const dtu_link& l, const dtu_instance& in)
{
    if (tv_is_zero(l.stamp)) return true;
    int32_t since = tv_diff_ms(dtu_time_now(), l.stamp);
    if (l.redial_count < in.cfg.redialtm && since > in.cfg.redialivl_ms) return true;
    return l.redial_count == in.cfg.redialtm && since > in.cfg.redialwait_ms;
}

// Acts in mode 2 only, and not while the WAN is down, when a failed dial would say nothing about
// the centre. With conn_rtnmain both links may run until the main is usable; otherwise one link is
// active at a time and they take turns.
void dtu_backup_switch(dtu_instance& in)
{
    if (in.conn_mode != 2 || !dtu_wan_up()) return;
    dtu_link& m = in.links[0];
    dtu_link& b = in.links[1];

    if (in.cfg.conn_rtnmain) {
        if (m.active && connected(m) && !unregistered(m)) {
            if (b.active) {
                // The backup's protocol keeps its record: its next start reuses it.
                if (connecting(b)) close_connecting(b);
                if (connected(b)) {
                    // Queued data is dropped and the loop told before the close, while the
                    // descriptor still belongs to this link.
                    dtu_net_drop_pending(&b);
                    dtu_loop_forget(b.fd);
                    close(b.fd);
                }
                b.fd = -1;
                b.active = 0;
                logmsg(6, "Return main. Close backup.");
                dtu_write_status();
            }
        } else {
            if (may_activate(m)) m.active = 1;
            if (may_activate(b)) b.active = 1;
        }
        return;
    }

    if (m.active) {
        if (connecting(m) || connected(m)) return;
        // The main has no connection and is not dialling. The backup's own redial wait decides the
        // moment, so the two do not alternate at every step.
        if (dtu_link_due(b, in) && may_activate(b)) {
            m.active = 0;
            b.active = 1;
            logmsg(6, "Switch backup");
        }
    } else if (b.active) {
        if (connecting(b) || connected(b)) return;
        if (dtu_link_due(m, in) && may_activate(m)) {
            m.active = 1;
            b.active = 0;
            logmsg(6, "Switch main");
        }
    } else if (may_activate(m)) {
        m.active = 1;
        b.active = 0;
        logmsg(6, "Switch main");
    } else if (may_activate(b)) {
        b.active = 1;
        m.active = 0;
        logmsg(6, "Switch backup");
    }
}

// Moves each active, unconnected link one step on: a pending connect is followed up, otherwise a
// new attempt is considered.
void dtu_connect_step(const fd_set* writable, dtu_instance& in)
{
    for (dtu_link& l : in.links) {
        if (!l.active || connected(l) || !l.trans) continue;
        if (!dtu_wan_up()) continue;
        if (connecting(l))
            follow_connect(l, writable);
        else
            attempt(l, in);
    }
}

// Once a connection has lasted over 15 seconds its counters restart, and the zero stamp lets it
// redial at once after a loss. One that drops sooner keeps its count and has to wait.
void dtu_15s_rule(dtu_instance& in)
{
    const timeval now = dtu_time_now();
    for (dtu_link& l : in.links) {
        if (!connected(l) || tv_is_zero(l.stamp)) continue;
        if (tv_diff_ms(now, l.stamp) > CYCLE_END_MS) {
            l.redial_count = 0;
            l.redial_total = 0;
            zero_tv(l.stamp);
        }
    }
}

// Wakes links when serial data waits, then closes those idle for too long. The order matters: the
// first part knows a dropped link by its data_time, which the second part clears for every link
// without a connection.
void dtu_short_link_step(dtu_instance& in)
{
    if (!in.cfg.short_link_mode) return;
    for (const dtu_serial& s : in.serials) {
        if (s.fd < 0) continue;
        if (s.rxlen > 0 || !dtu_cache_empty(in)) {
            for (dtu_link& l : in.links) {
                if (l.link_no == 0) continue;
                if (l.active) {
                    l.data_time = dtu_time_now();
                } else {
                    // In backup-alone mode the backup switch picks the link.
                    if (in.conn_mode != 2) l.active = 1;
                    l.allowed = 1;
                    // A link at rest was not trying to connect, so that time must not count
                    // towards the watchdog limit.
                    in.watchdog_time = dtu_time_now();
                }
            }
        } else {
            // A link that was connected and dropped waits for new data.
            for (dtu_link& l : in.links) {
                if (l.active && !connected(l) && !tv_is_zero(l.data_time)) {
                    l.active = 0;
                    l.allowed = 0;
                }
            }
        }
    }

    const int tmot = in.cfg.short_link_tmot_ms;
    for (dtu_link& l : in.links) {
        if (!l.active || !connected(l)) {
            zero_tv(l.data_time);
            continue;
        }
        // With a limit of 60000 ms the notice starts above 36000 ms; at 40000 it announces 20
        // seconds, and above 60000 the link is closed.
        int32_t idle = tv_diff_ms(dtu_time_now(), l.data_time);
        if (idle > tmot) {
            logmsg(6, "(%d)serial and net no data, disconnect\r\n", l.link_no);
            l.active = 0;
            l.allowed = 0;
            zero_tv(l.data_time);
            // The protocol stops before the socket is closed, and only then is the new status
            // written.
            if (l.proto && l.proto->stop) l.proto->stop(&l);
            link_close(&l);
            dtu_write_status();
        } else if (idle > tmot * 6 / 10) {
            logmsg(6, "(%d)Disconnect after %lu seconds while serial and net no data!\r\n", l.link_no,
                   static_cast<unsigned long>((tmot - idle) / 1000));
        }
    }
}

// Asks for a reboot when an active link exists and watchdog_time is older than the limit for the
// mode; 0 turns this off. Links that are all at rest never trigger it.
void dtu_watchdog_step(dtu_instance& in)
{
    const int limit = in.cfg.mode == 2 ? in.cfg.srv_tmot_ms : in.cfg.cli_tmot_ms;
    bool any_active = false;
    bool any_up = false;
    for (const dtu_link& l : in.links) {
        if (!l.active) continue;
        any_active = true;
        if (connected(l)) any_up = true;
    }
    if (limit != 0 && any_active && tv_diff_ms(dtu_time_now(), in.watchdog_time) > limit)
        reboot_request("Reboot: DTU Connect timeout");

    in.wan_passed = dtu_wan_up() != 0;
    if (in.wan_passed) {
        belled_not(any_up ? 8 : 7);
        return;
    }
    // Time without a WAN does not count, so the full limit starts again when it returns.
    in.watchdog_time = dtu_time_now();
    if (in.cfg.server_type == 11) return;
    for (dtu_link& l : in.links) {
        if (!l.active) continue;
        // Both descriptors are checked, so a pending connect and an open connection are each
        // ended. The links stay active and are dialled again once the WAN is up.
        if (connecting(l)) {
            logmsg(6, "(%d)Disconnected open WANdown\r\n", l.link_no);
            close_connecting(l);
        }
        if (connected(l)) {
            logmsg(6, "(%d)Disconnected sock WANdown\r\n", l.link_no);
            if (l.proto && l.proto->stop) l.proto->stop(&l);
            if (l.trans && l.trans->close) l.trans->close(&l);
            dtu_write_status();
        }
    }
}
