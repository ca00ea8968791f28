/*
 * Holds the two constant tables of watched daemons and the tests that decide whether a row counts
 * under the current settings. The monitor pass walks each table in order and asks the matching
 * test before it looks for the process, so a row that does not apply causes no restart. No state
 * is kept here between calls.
 */
#include "mon_tables.h"

#include "common/platform/nvram.h"

const mon_rule mons[4] = {
    {"redial", 1, 0, nullptr, nullptr, 0},
    {"dnsmasq", 1, 0, "dnsmasq_enable", "1", 0},
    {"procguard", 1, 0, nullptr, nullptr, 0},
    {"lampd", 1, 0, nullptr, nullptr, 0},
};

// zebra has one row per routing protocol, so any one of bgp, ospf or rip set to "1" gets it
// checked; each failing row restarts the quagga service.
const mon_oth_rule mon_oths[25] = {
    {"portbridge", "portbridge", 2, 2, 0, "dtu_mode", nullptr, "0"},
    {"cryptgate", "cryptgate", 2, 1, 0, "enc_mode", "1", nullptr},
    {"inadyn", "ddns", 2, 1, 1, "ddns_enable", nullptr, "0"},
    {"syslogd", "syslog", 2, 1, 0, nullptr, nullptr, nullptr},
    {"/tmp/pptpd_client/vpn", "vpn_pptpclient", 2, 1, 1, "pptpd_client_enable", "1", nullptr},
    {"/tmp/xl2tpd/vpn", "vpn_l2tpclient", 2, 1, 1, "l2tp_client_enable", "1", nullptr},
    {"snmpd", "snmp", 2, 1, 0, "snmpd_enable", "1", nullptr},
    {"standbyd", "vrrp", 1, 1, 0, "vrrp_enable", "1", nullptr},
    {"cloudlinkd", "cloudlinkd", 1, 1, 0, "cloud_enable", "1", nullptr},
    {"iotclient", "iotagentd", 1, 1, 0, "ali_iot_enable", "1", nullptr},
    {"bootrelay", "dhcpfwd", 2, 1, 0, "dhcpfwd_enable", "1", nullptr},
    {"/usr/sbin/flow", "flow", 1, 1, 1, "flow_enable", "1", nullptr},
    {"gnssd", "gnssd", 1, 1, 0, "gps_en", nullptr, "0"},
    {"brokerlink", "brokerlink_cli", 1, 1, 1, "mqtt_mode", nullptr, "0"},
    {"mosquitto", "brokerlink_ser", 1, 1, 1, "mqtt_ser_mode", nullptr, "0"},
    {"fieldserver", "fieldlink", 1, 1, 1, "opcua_mode", nullptr, "0"},
    {"scriptrund", "scriptrund", 1, 1, 0, "python_enable", "1", nullptr},
    {"zebra", "quagga", 1, 1, 0, "bgp_enable", "1", nullptr},
    {"bgpd", "quagga", 1, 1, 0, "bgp_enable", "1", nullptr},
    {"zebra", "quagga", 1, 1, 0, "ospf_enable", "1", nullptr},
    {"ospfd", "quagga", 1, 1, 0, "ospf_enable", "1", nullptr},
    {"zebra", "quagga", 1, 1, 0, "rip_enable", "1", nullptr},
    {"ripd", "quagga", 1, 1, 0, "rip_enable", "1", nullptr},
    {"httpd -p", "httpd", 1, 1, 0, "http_enable", "1", nullptr},
    {"httpd -S", "httpd", 1, 1, 0, "https_enable", "1", nullptr},
};

bool mon_applies(const mon_rule& r)
{
    if (!r.key || !r.value) return true;
    return r.key_in_nvtmp ? nvtmp_match(r.key, r.value) : nvram_match(r.key, r.value);
}

// Both conditions bind when both are given. The portbridge row has differ "0": dtu_mode "1" makes
// it apply, "0" does not.
bool mon_oth_applies(const mon_oth_rule& r)
{
    if (!r.key) return true;
    if (r.equal && !nvram_match(r.key, r.equal)) return false;
    if (r.differ && !nvram_invmatch(r.key, r.differ)) return false;
    return true;
}
