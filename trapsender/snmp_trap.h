// One SNMPv2c notification through net-snmp's session API.
#pragma once

#include "trap_params.h"

// The library's default port for a manager address without one: the
// decimal port of slot 3 when it is a non-zero number (1..65535), else 162.
int trap_default_port(const char* port_text);

// Sends one notification built from params; 0.  A session that cannot be
// opened ends the process (status 1) after the library's reason on
// standard error.
int sendsnmptrap(const trap_params* params);
