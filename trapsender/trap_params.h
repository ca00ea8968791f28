// What one notification carries, read anew from the settings before every
// pass: six text slots of 128 bytes, each cut to 127 characters.
#pragma once
#include <cstddef>

enum trap_slot {
    TRAP_COMMUNITY = 0,  // nvram snmpd_rocommunity
    TRAP_MANAGER = 1,    // nvram snmp_trap_manager_ip: host, or host:port
    TRAP_SYSNAME = 2,    // nvram router_name
    TRAP_PORT = 3,       // nvram snmp_trap_port
    TRAP_WAN_MAC = 4,    // nvram wan_hwaddr
    TRAP_WAN_IP = 5,     // nvtmp wan_ipaddr (changes with the WAN)
    TRAP_SLOTS = 6,
};

constexpr size_t kTrapSlotSize = 128;

struct trap_params {
    char slot[TRAP_SLOTS][kTrapSlotSize];
};
static_assert(sizeof(trap_params) == 768);

// Zeroes params and fills the six slots from the stores.
void trap_params_fill(trap_params* params);
