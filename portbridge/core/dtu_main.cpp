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
#include "core/cache.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/loop.h"
#include "core/serial.h"

namespace {

dtu_loop_state loop_state;

[[noreturn]] void idle_forever()
{
    for (;;) pause();
}

// Seconds from a setting in milliseconds, held at the int range.
int setting_ms(const char* key)
{
    long long ms = static_cast<long long>(dtu_setting_int(key)) * 1000;
    if (ms > 0x7fffffffLL) return 0x7fffffff;
    if (ms < -0x7fffffffLL - 1) return -0x7fffffff - 1;
    return static_cast<int>(ms);
}

void split_instances()
{
    daemon_start();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork failed");
        exit(1);
    }
    if (pid > 0) {
        dtu_inst = 1;
        log_open("QTXS1");
    } else {
        dtu_inst = 2;
        log_open("QTXS2");
    }
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

void close_socket(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Set-up steps 2-7; false when the run ends at once.
bool set_up(dtu_loop_state& st)
{
    dtu_cfg = dtu_run_cfg{};
    dtu_cfg.cache = dtu_setting_int("dtu_cache");
    dtu_showpkt = dtu_setting_int("dtu_showpkt");
    dtu_cfg.mode = dtu_setting_int("dtu_mode");
    dtu_cfg.server_type = dtu_setting_int(dtu_servmode_key());
    dtu_cfg.downlink_mode = dtu_setting_int("dtu_downlink_mode");

    if (dtu_cfg.mode == 2) {
        logmsg(6, "Server");
        // Server links are never backup pairs.
        conn_mode = 0;
        int t = dtu_cfg.server_type;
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
            idle_forever();
        }
    } else if (dtu_cfg.mode == 1) {
        if (dtu_setting_int("dtu_conn_mode") == 1) {
            conn_mode = 0;
            logmsg(6, "Client mulserver");
        } else if (dtu_setting_int("dtu_conn_allon") == 1) {
            conn_mode = 1;
            logmsg(6, "Client bkup allon");
        } else {
            conn_mode = 2;
            dtu_cfg.conn_rtnmain = dtu_setting_int("dtu_conn_rtnmain");
            logmsg(6, "Client bkup alone%s", dtu_cfg.conn_rtnmain ? "(auto return)" : "");
        }
        dtu_load_clients();
    } else {
        logmsg(6, "Disable");
        return false;
    }

    if (!dtu_cfg.downlink_mode) {
        if (dtu_serial_open() < 0) return false;
    } else if (dtu_inst == 2) {
        idle_forever();
    } else {
        st.downlink_srv = downlink_server_open();
        if (st.downlink_srv <= 0) {
            st.downlink_srv = -1;
            return false;
        }
    }

    dtu_cfg.cli_tmot_ms = setting_ms("dtu_cli_tmot");
    dtu_cfg.srv_tmot_ms = setting_ms("dtu_srv_tmot");
    dtu_watchdog_time = dtu_time_now();
    dtu_cfg.redial_totaltm = dtu_setting_int("dtu_cli_redialtotaltm");
    dtu_cfg.redialtm = dtu_setting_int("dtu_cli_redialtm");
    dtu_cfg.redialivl_ms = setting_ms("dtu_cli_redialivl");
    dtu_cfg.redialwait_ms = setting_ms("dtu_cli_redialwait");
    dtu_cfg.short_link_tmot_ms = setting_ms("dtu_short_link_tmot");
    dtu_cfg.short_link_mode = dtu_setting_int("dtu_short_link_mode");
    dtu_cfg.gps_dtu_101 = dtu_setting_int("gps_dtu_101");
    dtu_cfg.config_velkangps = dtu_setting_int("config_velkangps");
    st.tmo = timeval{0, 0};
    if (nvram_match("gps_en", "2")) {
        int cs = dtu_setting_int("ntrip_csmodel");
        dtu_cfg.fwd_gga = cs == 1 && nvram_match("ntrip_ggamodel", "1");
        dtu_cfg.fwd_rtcm = cs == 2;
    }
    return true;
}

void end_run(dtu_loop_state& st)
{
    for (dtu_link& l : dtu_links) {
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
    for (dtu_link& l : dtu_links)
        if (l.trans == &udp_server_trans) l.fd = -1;
    if (dtu_cfg.downlink_mode) close_socket(st.downlink_srv);
    dtu_serial_close_all();
    dtu_cache_free();
}

}  // namespace

int dtu_run()
{
    dtu_loop_state& st = loop_state;
    st.tcp_srv = st.udp_srv = st.downlink_srv = -1;
    if (dtu_cache_alloc() < 0) {
        logmsg(3, "Memory err");
        end_run(st);
        return 0;
    }
    if (set_up(st)) {
        dtu_pkt_stats_defer(true);
        while (dtu_loop_pass(st) == 0) {
        }
        dtu_pkt_stats_defer(false);
    }
    end_run(st);
    return 0;
}

int dtu_main()
{
    static bool split = false;
    if (!split) {
        split = true;
        split_instances();
    }
    return dtu_run();
}
