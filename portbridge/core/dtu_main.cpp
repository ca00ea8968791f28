// An instance's run: the split into the two instances, the set-up of a run
// from the settings, the loop and the end of the run.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/rc.h"
#include "common/platform/settings.h"
#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/loop.h"
#include "core/serial.h"

namespace {

// Runs one of two instances of the program, from process split to clean-up. The first call of
// dtu_main forks, the parent becoming instance 1 and the child instance 2, and each process then
// goes through dtu_run by itself. A run allocates the cache, reads its settings and opens its
// sockets and ports in set_up, repeats loop passes until one returns non-zero, and finishes in
// end_run. A failed set-up also ends there, so the descriptors must hold -1 until they are opened.
// A process with nothing to serve sleeps here instead of returning.
[[noreturn]] void idle_forever()
{
    // pause returns after a signal handler has run, so the loop puts the process back to sleep.
    for (;;) pause();
}

void split_instances(dtu_instance& in)
{
    daemon_start();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork failed");
        exit(1);
    }
    if (pid > 0) {
        in.inst = 1;
        log_open("QTXS1");
    } else {
        in.inst = 2;
        log_open("QTXS2");
    }
    // Set after the fork, in both processes. With SIGPIPE ignored, writing to a connection the
    // peer has closed returns an error instead of ending the process; with SIGCHLD ignored,
    // finished children leave no zombies.
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

// Takes the descriptor by reference and leaves -1 in it, so a second call does nothing and cannot
// close a number that has since been reused.
void close_socket(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads the run's settings, opens the server or loads the client links,
// opens the serial ports (or the downlink server); false when the run ends
// at once.
bool set_up(dtu_instance& in)
{
    dtu_loop_state& st = in.loop;
    // Starts from defaults, so values set only on some paths, such as conn_rtnmain and the
    // forwarder flags, do not carry over from an earlier run.
    in.cfg = dtu_run_cfg{};
    in.cfg.cache = nvram_int("dtu_cache");
    in.showpkt = nvram_int("dtu_showpkt");
    in.cfg.mode = nvram_int("dtu_mode");
    in.cfg.server_type = nvram_int(dtu_servmode_key());
    in.cfg.downlink_mode = nvram_int("dtu_downlink_mode");

    if (in.cfg.mode == 2) {
        logmsg(6, "Server");
        // Server links are never backup pairs.
        in.conn_mode = 0;
        int t = in.cfg.server_type;
        if (t == 5 || t == 7 || t == 10 || t == 11) {
            int s = t == 11 ? udp_server_open() : tcp_server_open();
            if (s <= 0) {
                logmsg(3, "Server errno %d", errno);
                perror("Server err");
                return false;
            }
            (t == 11 ? st.udp_srv : st.tcp_srv) = s;
        } else {
            logmsg(6, "exit by no config");
            // This does not return, so the serial set-up below is not reached and the process
            // stays alive without a loop.
            idle_forever();
        }
    } else if (in.cfg.mode == 1) {
        // The setting and the resulting mode use different numbers: dtu_conn_mode 1 gives
        // conn_mode 0. dtu_conn_allon is read only otherwise, and chooses between 1 (both links
        // on) and 2 (one at a time).
        if (nvram_int("dtu_conn_mode") == 1) {
            in.conn_mode = 0;
            logmsg(6, "Client mulserver");
        } else if (nvram_int("dtu_conn_allon") == 1) {
            in.conn_mode = 1;
            logmsg(6, "Client bkup allon");
        } else {
            in.conn_mode = 2;
            in.cfg.conn_rtnmain = nvram_int("dtu_conn_rtnmain");
            logmsg(6, "Client bkup alone%s", in.cfg.conn_rtnmain ? "(auto return)" : "");
        }
        dtu_load_clients();
    } else {
        logmsg(6, "Disable");
        return false;
    }

    if (!in.cfg.downlink_mode) {
        if (dtu_serial_open() < 0) return false;
    } else if (in.inst == 2) {
        idle_forever();
    } else {
        st.downlink_srv = downlink_server_open();
        if (st.downlink_srv <= 0) {
            // A result of 0 also counts as failure, and storing -1 keeps end_run from closing
            // descriptor 0.
            st.downlink_srv = -1;
            return false;
        }
    }

    in.cfg.cli_tmot_ms = nvram_seconds_ms("dtu_cli_tmot");
    in.cfg.srv_tmot_ms = nvram_seconds_ms("dtu_srv_tmot");
    in.watchdog_time = dtu_time_now();
    in.cfg.redial_totaltm = nvram_int("dtu_cli_redialtotaltm");
    in.cfg.redialtm = nvram_int("dtu_cli_redialtm");
    in.cfg.redialivl_ms = nvram_seconds_ms("dtu_cli_redialivl");
    in.cfg.redialwait_ms = nvram_seconds_ms("dtu_cli_redialwait");
    in.cfg.short_link_tmot_ms = nvram_seconds_ms("dtu_short_link_tmot");
    in.cfg.short_link_mode = nvram_int("dtu_short_link_mode");
    in.cfg.gps_dtu_101 = nvram_int("gps_dtu_101");
    in.cfg.config_velkangps = nvram_int("config_velkangps");
    st.tmo = timeval{0, 0};
    if (nvram_match("gps_en", "2")) {
        int cs = nvram_int("ntrip_csmodel");
        // The two forwarders exclude each other, since one needs ntrip_csmodel 1 and the other 2.
        in.cfg.fwd_gga = cs == 1 && nvram_match("ntrip_ggamodel", "1");
        in.cfg.fwd_rtcm = cs == 2;
    }
    return true;
}

// Must cope with a run that stopped at any stage: descriptors of -1 are skipped, and a link's
// close is called only if it has a socket and a transport.
void end_run(dtu_instance& in)
{
    dtu_loop_state& st = in.loop;
    for (dtu_link& l : in.links) {
        if (!l.active) continue;
        if (l.connecting_fd >= 0) {
            logmsg(6, "(%d)Disconnected open OUT\r\n", l.link_no);
            close_socket(l.connecting_fd);
        }
        if (l.fd >= 0) {
            logmsg(6, "(%d)Disconnected sock OUT\r\n", l.link_no);
            if (l.trans && l.trans->close) l.trans->close(&l);
        }
    }
    close_socket(st.tcp_srv);
    close_socket(st.udp_srv);
    // The UDP server's slots named the socket just closed.
    for (dtu_link& l : in.links)
        if (l.trans == &udp_server_trans) l.fd = -1;
    if (in.cfg.downlink_mode) close_socket(st.downlink_srv);
    dtu_serial_close_all();
    dtu_cache_free();
}

}  // namespace

int dtu_run()
{
    dtu_instance& in = dtu_self();
    dtu_loop_state& st = in.loop;
    // Done before the first step that can fail, because end_run closes whatever these fields hold.
    st.tcp_srv = st.udp_srv = st.downlink_srv = -1;
    if (dtu_cache_alloc() < 0) {
        logmsg(3, "Memory err");
        end_run(in);
        return 0;
    }
    if (set_up(in)) {
        // Deferral covers just the loop and is switched off again before end_run.
        dtu_pkt_stats_defer(true);
        while (dtu_loop_pass(in) == 0) {
        }
        dtu_pkt_stats_defer(false);
    }
    end_run(in);
    return 0;
}

int dtu_main()
{
    static bool split = false;
    if (!split) {
        // Set before the fork so that both processes inherit it; a later call in either one starts
        // a new run without forking again.
        split = true;
        split_instances(dtu_self());
    }
    return dtu_run();
}
