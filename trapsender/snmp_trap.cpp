/*
 * Builds one SNMPv2c notification from the filled text slots and sends it over a session that
 * lives for that call only. The default port goes into the library's process-wide settings before
 * the session is opened, because opening resolves the manager address. A failed open ends the
 * process, while a failed send is only reported.
 */
#include "snmp_trap.h"

#include "trap_oids.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kTrapPort = 162;

// Receive callback of the session: whatever comes back is accepted.
int snmp_input(int, netsnmp_session*, int, netsnmp_pdu*, void*) { return 1; }

void add_text(netsnmp_pdu* pdu, const oid* name, size_t len, const char* text)
{
    snmp_pdu_add_variable(pdu, name, len, ASN_OCTET_STR, text, std::strlen(text));
}

}  // namespace

int trap_default_port(const char* port_text)
{
    if (!port_text) return kTrapPort;
    errno = 0;
    char* end = nullptr;
    long port = std::strtol(port_text, &end, 10);
    // Text without leading digits, an overflow or a value outside 1..65535 falls back to 162, but
    // trailing text is ignored: "2000x" gives 2000.
    if (end == port_text || errno == ERANGE || port <= 0 || port > 65535) return kTrapPort;
    return static_cast<int>(port);
}

int sendsnmptrap(const trap_params* params)
{
    // Nothing from the host's SNMP configuration or MIB files takes part.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);

    netsnmp_session session;
    snmp_sess_init(&session);
    session.version = SNMP_VERSION_2c;
    session.peername = strdup(params->slot[TRAP_MANAGER]);
    session.community = reinterpret_cast<u_char*>(strdup(params->slot[TRAP_COMMUNITY]));
    session.community_len = std::strlen(params->slot[TRAP_COMMUNITY]);
    session.callback = snmp_input;
    session.callback_magic = nullptr;
    // A port in the manager address takes precedence over this one.
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DEFAULT_PORT,
                       trap_default_port(params->slot[TRAP_PORT]));

    netsnmp_session* ss = snmp_open(&session);
    if (!ss) {
        snmp_sess_perror("snmptrap", &session);
        std::exit(1);
    }

    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP2);
    char uptime[32];
    std::snprintf(uptime, sizeof uptime, "%ld", get_uptime());
    snmp_add_var(pdu, objid_sysuptime, objid_sysuptime_len, 't', uptime);
    // The name length counts sub-identifiers but the value length counts bytes, hence the
    // multiplication.
    snmp_pdu_add_variable(pdu, objid_snmptrap, objid_snmptrap_len, ASN_OBJECT_ID, objid_trapid,
                          objid_trapid_len * sizeof(oid));
    add_text(pdu, objid_wanMac, objid_wanMac_len, params->slot[TRAP_WAN_MAC]);
    add_text(pdu, objid_sysname, objid_sysname_len, params->slot[TRAP_SYSNAME]);
    add_text(pdu, objid_wanIp, objid_wanIp_len, params->slot[TRAP_WAN_IP]);

    // A successful send hands the PDU to the library, which frees it; after a failure it still
    // belongs to this function.
    if (!snmp_send(ss, pdu)) {
        snmp_sess_perror("snmptrap", ss);
        snmp_free_pdu(pdu);
    }
    snmp_close(ss);
    // The library opened its own copy of the session, so closing that copy leaves these duplicated
    // strings to be freed here.
    std::free(session.peername);
    std::free(session.community);
    return 0;
}
