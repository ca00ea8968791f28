// The GGA position the NTRIP client offers its caster.
#pragma once
#include "gnssd/gnssd.h"

#include <cstddef>

// Makes sentence[0, len) the pending GGA (CR LF appended).  -1, leaving the
// pending GGA as it was, when it is longer than 256 characters.
int ntrip_set_gga(gnss_daemon* d, const char* sentence, int len);
// The last GGA sentence of data with a valid NMEA checksum (and at most 256
// characters) becomes the pending GGA; returns how many were taken.
int ntrip_pick_gga(gnss_daemon* d, const uint8_t* data, int len);
// The fixed-position sentence from decimal-degree texts (negative: south,
// west) at the UTC time of day utc_s; its length, 0 when a text is empty or
// the sentence does not fit in size.
int ntrip_fixed_gga(char* out, size_t size, const char* longitude, const char* latitude, long utc_s);
