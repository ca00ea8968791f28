// The periodic report: a burst (report mode) or the caster's last data
// (NTRIP client) to the output serial port and the report server.
#pragma once
#include "gnssd/gnssd.h"

// The report link: reads what the server sends (GGA for the NTRIP client
// in GGA model 3), closes it on end of data, errors and WAN loss, and opens
// it while the WAN is up.
void report_link_step(gnss_daemon* d, bool readable);
// Closes the report link (reset when a report's tail is still held).
void report_link_close(gnss_daemon* d);
// Runs the report when its deadline has passed.
void report_step(gnss_daemon* d);
// The select timeout: the time left to the report deadline, at most 5 s.
void report_timeout(gnss_daemon* d);
