// gnssd's settings, read once at start.
#pragma once
#include "gnssd/gnssd.h"

// Mode from gps_en and the volatile gpshas alone (decides "GPS disable").
void gnss_config_mode(gnss_config* cfg);
// Everything else (run after the receiver set-up).
void gnss_config_read(gnss_config* cfg);
