// One pass of clientwatch: the client check, then the lease sweep.
#pragma once

#include "client_list.h"

// Client check of the portal's list (only when it is longer than 10
// characters): removes gone clients (portal rules, lease, off_list) and,
// when the list changed, rewrites it and the QoS scripts and runs them.
void clientwatch_check(clientwatch* cw);

// Releases the lease of every client in /tmp/dnsmasq.leases whose MAC the
// portal's list does not hold (at most 50 a pass).
void clientwatch_sweep();

void clientwatch_pass(clientwatch* cw);

// Seconds between passes: wd_timeout minutes; a missing or non-positive
// setting waits one minute rather than spinning.
unsigned clientwatch_wait_seconds();
