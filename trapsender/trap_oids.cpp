/*
 * Defines the OIDs of the notification, each with a length counted in sub-identifiers.
 */
#include "trap_oids.h"

#include <iterator>

// The header's extern declarations give these const objects external linkage; without them they
// would be local to this file.
#define TRAP_OID(name, ...)                                   \
    const oid name[] = {__VA_ARGS__};                         \
    const size_t name##_len = std::size(name)

TRAP_OID(objid_sysuptime, 1, 3, 6, 1, 2, 1, 1, 3, 0);
TRAP_OID(objid_snmptrap, 1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0);
TRAP_OID(objid_trapid, 1, 3, 6, 1, 4, 1, 32473, 1, 14, 2, 1, 0);
TRAP_OID(objid_wanMac, 1, 3, 6, 1, 4, 1, 32473, 1, 14, 9, 4, 1, 0);
TRAP_OID(objid_sysname, 1, 3, 6, 1, 2, 1, 1, 5, 0);
TRAP_OID(objid_wanIp, 1, 3, 6, 1, 4, 1, 32473, 1, 14, 7, 7, 2, 0);
