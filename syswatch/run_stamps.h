// Liveness stamps of the daemons under /tmp/runtm (uptime seconds written on
// every pass of their loops).
#pragma once

// The first stamp at least run_timeout minutes older than the uptime sends
// the reboot request "Reboot: <name> process run timeout"; 1 then, else 0.
// A run_timeout of 0 or less checks nothing.
int check_run_stamps(int run_timeout_min);
