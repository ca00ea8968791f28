// The GNSS receiver: finding and configuring it, reading bursts.
#pragma once
#include "gnssd/gnssd.h"

// One burst into buf[0, size) with the key bits: its length, or -1.
// Reads serial_gps anew: the receiver port, or the platform's NMEA source
// when the key is empty.  The burst is not NUL-terminated.
int gps_read_burst(gnss_daemon* d, uint8_t* buf, int size, int key_bits);
// 1 when a line of the head sentence ("$xxTXT") arrives within 5 s, else 0.
int gps_wait_sentence(int fd, const char* head);
// Finds the receiver's rate after a power cycle and configures it; 0 found
// (or no receiver port named), -1 no rate answered.
int gps_module_init(gnss_daemon* d, int type);
