/*
 * Gathers the settings for one notification into fixed text slots.
 */
#include "trap_params.h"

#include "common/platform/nvram.h"

#include <cstdio>
#include <cstring>

namespace {
void put(trap_params* p, trap_slot s, const char* value)
{
    // The "%s" format keeps a percent sign in a setting as plain text, and a value that is cut
    // still ends in a zero byte.
    std::snprintf(p->slot[s], kTrapSlotSize, "%s", value);
}
}  // namespace

void trap_params_fill(trap_params* p)
{
    std::memset(p, 0, sizeof *p);
    put(p, TRAP_COMMUNITY, nvram_safe_get("snmpd_rocommunity"));
    put(p, TRAP_MANAGER, nvram_safe_get("snmp_trap_manager_ip"));
    put(p, TRAP_SYSNAME, nvram_safe_get("router_name"));
    put(p, TRAP_PORT, nvram_safe_get("snmp_trap_port"));
    put(p, TRAP_WAN_MAC, nvram_safe_get("wan_hwaddr"));
    put(p, TRAP_WAN_IP, nvtmp_safe_get("wan_ipaddr"));
}
