// Process-wide values of one portbridge instance and the settings of the
// current run (read once at the run's set-up, kept for the whole run).
#pragma once
#include <sys/time.h>

extern int dtu_inst;              // 1 ("QTXS1") or 2 ("QTXS2")
extern int conn_mode;             // 0 multi-centre, 1 backup all on, 2 backup one at a time
extern struct timeval dtu_now;    // refreshed (monotonic) just before a comparison
extern int dtu_showpkt;           // run setting: non-zero dumps link and serial data

// Refreshes dtu_now and returns it.
const struct timeval& dtu_time_now();

struct dtu_run_cfg {
    int cache;               // dtu_cache
    int mode;                // dtu_mode: 1 client, 2 server
    int server_type;         // dtu_servmode / dtu_servmode1
    int downlink_mode;       // dtu_downlink_mode
    int conn_rtnmain;        // dtu_conn_rtnmain
    int cli_tmot_ms;         // dtu_cli_tmot x 1000
    int srv_tmot_ms;         // dtu_srv_tmot x 1000
    int redial_totaltm;      // dtu_cli_redialtotaltm
    int redialtm;            // dtu_cli_redialtm
    int redialivl_ms;        // dtu_cli_redialivl x 1000
    int redialwait_ms;       // dtu_cli_redialwait x 1000
    int short_link_mode;     // dtu_short_link_mode
    int short_link_tmot_ms;  // dtu_short_link_tmot x 1000
    int gps_dtu_101;
    int config_velkangps;
    int fwd_gga;             // GGA forwarder chosen
    int fwd_rtcm;            // RTCM forwarder chosen
};
extern dtu_run_cfg dtu_cfg;

// Loop state the connection manager and the serial steps share with the loop.
extern struct timeval dtu_watchdog_time;

// Per-instance file names and keys (instance 1 / instance 2).
const char* dtu_status_path();     // /tmp/.dtu_st, /tmp/.dtu_st1
const char* dtu_pkt_path();        // /tmp/.dtupkg1, /tmp/.dtupkg2
const char* dtu_servport_key();    // dtu_servport, dtu_servport1
const char* dtu_servmode_key();    // dtu_servmode, dtu_servmode1

// Leading decimal integer of a setting (0 when missing or not a number).
int dtu_setting_int(const char* key);

// One run of the instance (splits the daemon into its two instances on its
// first call); 0 when the run has ended.
int dtu_main();

// One run of the instance without the split: set-up, loop, end of run.
int dtu_run();

// Entries of the management services, called by the process and its loop.
// Until the services land, core/services_stub.cpp holds placeholders (the
// services' own file replaces it).
int ttypanel_main();     // the console web tunnel mode; 0 when it ended
int uart101net_start();  // starts the UART101NET thread when not running; 0 or -1
