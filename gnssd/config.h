// gnssd's settings, read once at start.
#pragma once
#include "gnssd/gnssd.h"

// Integer value of a text the way the stored settings are read: leading
// blanks, a sign and digits; anything else ends it; out-of-range values are
// clamped to the int range.  "" gives 0.
int gnss_atoi(const char* text);

// Mode from gps_en and the volatile gpshas alone (decides "GPS disable").
void gnss_config_mode(gnss_config* cfg);
// Everything else (run after the receiver set-up).
void gnss_config_read(gnss_config* cfg);
