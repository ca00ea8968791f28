// The GNSS service's local socket (/tmp/dodtu) and its messages.
#pragma once
#include <cstdint>

enum gps_msg_type : int32_t {
    GPS_MSG_POSITION_QUERY = 0,
    GPS_MSG_GGA = 1,
    GPS_MSG_DEGREES_QUERY = 2,
    GPS_MSG_RTCM = 3,
};

// One message: a 32-bit type in host byte order, then the type's payload.
// gps_client_msg_encode writes it into out (capacity cap); length or -1.
int gps_client_msg_encode(int32_t type, const void* payload, int len, uint8_t* out, int cap);

// Connects to a local stream socket; descriptor or negative.
int sw_noti_connect(const char* path);
// Connects to /tmp/dodtu and sends the position query; the descriptor that
// carries the answer, or negative.
int gps_user_connect();
// Connects to /tmp/dodtu and sends a GGA message; the descriptor, which the
// caller waits on and closes, or negative.
int sendggamsgtogps(const char* sentence, int length);

// The platform's own NMEA source, used by the GNSS daemon when no receiver
// port is named: a readable descriptor of NMEA lines that ends with a
// "$GPEND" line (the platform's position file /tmp/.gps_nmea), or negative.
// The caller closes it.
int gps_not_connect();
