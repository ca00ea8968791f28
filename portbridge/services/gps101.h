// GPS-101 service: requests S L L S ... sum 16 (S = 0x68 on the serial
// ports, 0x88 from UART101NET clients) with control 's', 't' or 'S' are
// answered with the position (TI 0x47), the GNSS time (TI 0x48, which also
// sets the hardware clock) or two satellite counts (TI 0x49), from a fresh
// position text of the GNSS service (/tmp/dodtu).
#pragma once
#include <cstdint>

#include "services/svc_host.h"

// The bridge's reply area is 40 bytes (34 of user data and payload); the
// 8-bit length allows at most 255 (svc_host::gps_room).
enum { GPS_INFO_MAX = 100, GPS_REPLY_AREA = 40, GPS_REPLY_MAX = 255 + 6, GPS_WAIT_MS = 3000 };

// Fetches the position text into buf (NUL included): the byte count, -1
// when no connection could be made or size bytes came without a NUL, else
// what came before the wait ended (0 when nothing).
int gps_read_info(const svc_host* host, char* buf, int size);

uint8_t gps_checksum(const uint8_t* data, int len);

// Payload writers of the three TIs over a position text: each stores its
// length in *out_len and returns it.
uint8_t gps_get_position(const char* text, uint8_t* out_len, uint8_t* out);  // 8: longitude, latitude
uint8_t get_gpstime(const char* text, uint8_t* out_len, uint8_t* out);       // 7: CP56Time2a, sets the clock
uint8_t gps_get_pair(const char* text, uint8_t* out_len, uint8_t* out);      // 4: fields 4 and 5

// The receive filter: mode 1 answers through host->serial_send(fd, link),
// mode 2 through host->net_send(link).  Returns the length left.
int GpsOnUartRx(const svc_host* host, int fd, void* link, uint8_t* buf, int len, int mode, uint8_t start);

// Calendar time of the last clock setting (shared by the process's threads).
long long gps_rtc_last_set();
void gps_rtc_forget();  // tests: as at process start
