// redial: keeps the router's WAN on line.
//
// One record holds the daemon's whole state: the two WAN link records, the
// loop's current link and timers, the module and SIM timers and the VPN
// timers.  Every step takes it; a test builds one with its own clocks and
// probes.  Times are uptime seconds (0 = timer not running).
#pragma once
#include <cstdint>

struct wan_link_entry {
    const char* name;            // "1" / "2"
    const char* proto_key;       // nvram: protocol, "disabled" = off
    char proto[16];
    const char* service;         // rc service "wan1" / "wan2"
    const char* iface_key;       // nvtmp: interface
    const char* gw_key;          // nvtmp: gateway
    int modem;                   // 1, 2, or 0 for none
    const char* kponm_key;
    int kponm;                   // 2 ping, 6 traceroute, 7 bridge or ping
    const char* kponivl_key;
    int kponivl;                 // s between keep-online tests, 0 never
    const char* kponfailsw_key;
    int kponfailsw;              // failed tests at which the link is down
    const char* kponfst_key;
    const char* kponsec_key;
    unsigned long last_probe;
    const char* connfailsw_key;
    int connfailsw;              // restarts before a switch
    const char* connfailbt_key;
    unsigned long connfailbt;    // offline s before a reboot, 0 never
    unsigned long offline_since;
    unsigned long simfail_since;
    int restarts;
    int kpon_state;              // -1 passed, 0 untested, n failed in a row
    unsigned long last_restart;
    const char* done_key;        // nvtmp
};

// A probe: 1 answered, 0 not, -1 the source address could not be read.
using redial_ping_fn = int (*)(const char* src_iface, const char* device, int npackets, int interval,
                               const char* host);
using redial_tracert_fn = int (*)(const char* iface, int a, int b, const char* host);

struct redial_daemon {
    wan_link_entry links[2];
    // Settings read at start.
    int dial_demand = 0;
    int mulinkallon = 0;
    unsigned long mullinkfail = 0;  // s
    int restore_3g = 0;
    unsigned long pptp_rebootivl = 0, l2tp_rebootivl = 0;  // s

    // Loop state.
    int current_link = -1;
    unsigned long current_since = 0;
    unsigned long alloff_since = 0;
    bool no_link = false;
    bool none_up = false;
    int pass_count = 10;

    // Module and SIM timers, per module.
    unsigned long modulefail[2] = {0, 0};
    unsigned long global_simfail[2] = {0, 0};

    // VPN state.
    unsigned long pptp_down_since = 0, l2tp_down_since = 0;
    unsigned long l2tp_last_ping = 0;
    int l2tp_fails = 0;
    unsigned long ipsec_down_since = 0;
    bool ipsec_stop_pending = false;
    unsigned long ipsec_reboot_since = 0;
    unsigned long ipsec_last_ping = 0;
    int ipsec_fails = 0;
    bool ipsec_validated = false, ipsec_invalid = false;

    // The world; tests replace them.
    unsigned long (*uptime)() = nullptr;   // redial_boot_time
    void (*sleep_s)(unsigned) = nullptr;   // sleep
    redial_ping_fn ping = nullptr;         // kpline_ping
    redial_tracert_fn tracert = nullptr;   // kpline_tracert
    int (*get_ctrl_device)(int index) = nullptr;  // get3GControlDevice
};

void redial_init(redial_daemon& d);        // fixed table parts and start settings
void redial_read_protos(redial_daemon& d); // protocols and their modules
int redial_modem_of(const char* proto);    // 1, 2 or 0

void redial_setwan(redial_daemon& d, int i);
void redial_pass(redial_daemon& d);        // one pass, with its sleep when not full

// Keep-online test of a link: 1 online, 0 not.
int keeponline_ok(redial_daemon& d, int mode, const char* iface, const char* gateway, const char* host1,
                  const char* host2, int count);

// Module and SIM supervision.
void mo_check(redial_daemon& d, int m);
int redial_switchsim(redial_daemon& d, int m, unsigned long since, int verbose);
void reset_wirmo(redial_daemon& d, int m);

// VPN supervision (one full pass, the current WAN up) and its helpers.
void redial_vpn(redial_daemon& d);
void redial_vpn_wan_down(redial_daemon& d);
int ipsec_enable();
int ipsec_establised();
const char* ipsec_conns_item(const char* list, int n, char (&buffer)[20]);

// Runs an rc command on a service ({"stopservice", "wan1"}) and waits.
void redial_run(const char* command, const char* service);

unsigned long redial_now(const redial_daemon& d);
void redial_sleep(const redial_daemon& d, unsigned s);
