// The receive filters every complete serial chunk passes before it is
// cached, in this fixed order:
//   1 GGA forwarder          (GGA forwarder chosen; takes the whole chunk)
//   2 configuration frames   (always)
//   3 IEC-101 parameters     (config_velkangps non-zero)
//   4 GPS-101 requests       (gps_dtu_101 non-zero)
//   5 RTCM forwarder         (RTCM forwarder chosen; takes what is left)
// Each works in place and returns the bytes it leaves at the start of the
// buffer; 0 ends the chunk's way.  The three service filters are
// registered by the services that own them; an empty slot passes the chunk.
#pragma once
#include <cstdint>

struct dtu_link;

using dtu_rx_filter = int (*)(int fd, dtu_link* link, uint8_t* data, int len);

enum dtu_filter_slot {
    DTU_FILTER_CFG = 0,      // CustOnUartRx
    DTU_FILTER_IEC101 = 1,   // CustOnUart101Rx_velkan, serial mode
    DTU_FILTER_GPS101 = 2,   // GpsOnUartRx, serial mode, start byte 0x68
    DTU_FILTER_SLOTS = 3,
};

// Fills (or with nullptr empties) one service slot, in the running
// instance's chain and in every instance record made after.
void dtu_filter_register(dtu_filter_slot slot, dtu_rx_filter fn);
// Copies the registered filters into a new instance's chain.
void dtu_filter_defaults(dtu_rx_filter* chain);

// Runs one chunk through the chain; the length left for the cache (0 when
// a filter consumed it all or a forwarder took it).
int dtu_filter_chunk(int fd, dtu_link* link, uint8_t* data, int len);
