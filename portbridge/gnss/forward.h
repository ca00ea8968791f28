// Forwarders of GNSS data found in serial chunks toward the GNSS service.
#pragma once
#include <cstdint>

// Non-zero when the chunk held GGA sentences and was taken.
int dtu_forward_gga(const uint8_t* data, int len);
// Non-zero when the chunk held RTCM3 frames and was taken.
int dtu_forward_rtcm(const uint8_t* data, int len);
