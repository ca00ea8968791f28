// Object identifiers of the router's notification (enterprise arc
// .1.3.6.1.4.1.32473), in the order the variables are sent.
#pragma once
#include <cstddef>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

extern const oid objid_sysuptime[];  // .1.3.6.1.2.1.1.3.0 sysUpTime.0
extern const oid objid_snmptrap[];   // .1.3.6.1.6.3.1.1.4.1.0 snmpTrapOID.0
extern const oid objid_trapid[];     // .1.3.6.1.4.1.32473.1.14.2.1.0, the value of snmpTrapOID.0
extern const oid objid_wanMac[];     // .1.3.6.1.4.1.32473.1.14.9.4.1.0
extern const oid objid_sysname[];    // .1.3.6.1.2.1.1.5.0 sysName.0
extern const oid objid_wanIp[];      // .1.3.6.1.4.1.32473.1.14.7.7.2.0

extern const size_t objid_sysuptime_len, objid_snmptrap_len, objid_trapid_len, objid_wanMac_len,
    objid_sysname_len, objid_wanIp_len;
