// When the client links of an instance connect, switch between main and
// backup centre, idle out and give up; the link watchdog, the LED notice
// and the WAN-down rule.  Steps of the instance's loop.
#pragma once
#include <sys/select.h>

#include "core/instance.h"

// Client mode, once per pass before the connect step: main/backup switch
// (backup alone, connection mode 2).
void dtu_backup_switch(dtu_instance& in = dtu_self());
// Client mode: starts, completes and times out connects by the redial
// schedule; `writable` is the pass's write set (connects that completed).
void dtu_connect_step(const fd_set* writable, dtu_instance& in = dtu_self());
// Client mode, after the connect step: a link up for more than 15 s ends
// its redial cycle.
void dtu_15s_rule(dtu_instance& in = dtu_self());
// Short-link mode: links up only while serial or network data flows.
void dtu_short_link_step(dtu_instance& in = dtu_self());
// Link watchdog, LED notice and WAN-down rule (client and server mode).
void dtu_watchdog_step(dtu_instance& in = dtu_self());

// The due test of the redial schedule: no attempt yet, or the redial
// interval (within a cycle) or the redial wait (after a cycle) has passed.
bool dtu_link_due(const dtu_link& link, const dtu_instance& in = dtu_self());
