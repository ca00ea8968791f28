// One portbridge instance: its record (links, serial ports, the serial
// cache, run settings, instance number, connection mode, loop state, the
// filter chain and the Modbus queue) and its per-instance names.
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/platform/dlist.h"
#include "common/platform/fdset.h"
#include "core/cache.h"
#include "core/filters.h"
#include "core/link.h"
#include "core/serial.h"

extern struct timeval dtu_now;    // refreshed (monotonic) just before a comparison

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

// State of one run that belongs to the loop.
struct dtu_loop_state {
    int tcp_srv = -1;       // TCP server's listening socket (server types 5, 7, 10)
    int udp_srv = -1;       // UDP server's socket (server type 11)
    int downlink_srv = -1;  // downlink server's listening socket
    struct timeval tmo{};   // select timeout; seconds 0 on the first pass
    uint8_t rxbuf[DTU_NET_RXBUF];
    fd_watch* pass = nullptr;  // the sets of the pass that runs now
};

// When the byte-counter file is brought up to date.  Once a loop thread
// owns the records, only it reads them; another thread's rewrite writes
// the loop's last text again.
struct dtu_pkt_state {
    bool dirty = false;                   // the loop owes the file a rewrite
    uint32_t last_ms = 0;                 // the loop's last rewrite
    std::atomic<bool> loop_owned{false};  // a loop thread owns the records
    std::string text;                     // the loop's last file text (under the file lock)
};

struct dtu_instance {
    int inst = 1;                 // 1 ("QTXS1") or 2 ("QTXS2"), set at the split
    int conn_mode = 0;            // 0 multi-centre, 1 backup all on, 2 backup one at a time
    int showpkt = 0;              // run setting dtu_showpkt: non-zero dumps link and serial data
    dtu_run_cfg cfg{};            // the run's settings
    dtu_loop_state loop;
    struct timeval watchdog_time{};  // link watchdog: measured from here
    bool wan_passed = true;          // the WAN check of this pass's watchdog step
    struct timeval silence_time{};   // last byte read on any serial port
    dtu_link links[DTU_MAX_LINKS]{};
    dtu_serial serials[DTU_MAX_SERIAL]{};
    serial_cache cache{0, 0, DTU_CACHE_SIZE, nullptr};
    dtu_rx_filter filters[DTU_FILTER_SLOTS]{};  // the services' receive filters
    dlist_node mbgw_queue;        // Modbus requests waiting for the serial bus
    uint32_t mbgw_seq = 0;
    dtu_pkt_state pkt;
    // dtu_any_link_up() as the loop saw it at the end of its last pass, for
    // the UART101NET thread (the links themselves are the loop's).
    std::atomic<int> links_up{0};

    dtu_instance()
    {
        dlist_init(&mbgw_queue);
        dtu_filter_defaults(filters);
    }
    // Frees what the record owns (the cache, the links' unsent tails, the
    // queued Modbus requests); sockets and protocol records are the run's.
    ~dtu_instance();
    dtu_instance(const dtu_instance&) = delete;
    dtu_instance& operator=(const dtu_instance&) = delete;
};

// A step of the running pass closes fd: it leaves both of the pass's sets,
// so no later step acts on the number (a new socket may reuse it at once).
void dtu_loop_forget(int fd);

// The instance this process runs.
dtu_instance& dtu_self();
// Gives the process a fresh instance record in place of the old one (tests).
void dtu_instance_renew();

// Per-instance file names and keys (instance 1 / instance 2).
const char* dtu_status_path();     // /tmp/.dtu_st, /tmp/.dtu_st1
const char* dtu_pkt_path();        // /tmp/.dtupkg1, /tmp/.dtupkg2
const char* dtu_servport_key();    // dtu_servport, dtu_servport1
const char* dtu_servmode_key();    // dtu_servmode, dtu_servmode1

// One run of the instance (splits the daemon into its two instances on its
// first call); 0 when the run has ended.
int dtu_main();

// One run of the instance without the split: set-up, loop, end of run.
int dtu_run();

// Entries of the management services, called by the process and its loop
// (the UART101NET thread: core/uart101net.h).
int ttypanel_main();     // the console web tunnel mode; 0 when it ended
int uart101net_start();  // starts the UART101NET thread when not running; 0 or -1
