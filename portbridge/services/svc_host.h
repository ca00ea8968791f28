// What the configuration services need from the program that runs them.
//
// The services (TAG configuration protocol, IEC-101 parameter service,
// GPS-101 service) live inside a program's serial data stream and answer on
// its serial ports or on a network link.  They name none of the program's
// own records: the program hands every entry point a host table with its
// reply sinks, its link state, its tag tables and, for tests, its clock.
// portbridge and the encryption gateway each fill one.
#pragma once
#include <cstdint>
#include <sys/time.h>

struct svc_host;
struct param_session;

// One row of a tag table.  The handler converts between the wire value and
// the router's settings:
//   in_len/in   the item's value (a read gets the request's bytes, or none in
//               a listing, and does not use them);
//   out_len     on entry the room for the value in the reply; on return the
//               number of bytes written to out (never more than the room);
//   is_set      0 read, 1 write.
// Result: the output length, or -1 when refused or not available (nothing
// stored, output not used).
using tag_handler = int (*)(const svc_host* host, uint16_t in_len, const uint8_t* in, uint16_t* out_len,
                            uint8_t* out, int is_set);

struct tag_entry {
    uint8_t access;     // 0 status row, 1 setting row
    uint8_t type;       // 0 in the TAG table; the value form in the parameter table
    uint16_t tag;
    uint16_t nominal;   // usual value length: what a listing reserves for the row
    tag_handler handler;
};

struct svc_host {
    // Replies of mode 1: written to every open serial port of the program.
    int (*serial_send)(int fd, void* link, const uint8_t* data, int len);
    // Replies of mode 2: written to the given network link.
    int (*net_send)(void* link, const uint8_t* data, int len);
    // Link-state item: 2 WAN down, 3 WAN up without a connected link, 4 a link connected.
    int (*link_state)();
    // True when frames are to be dumped to the log (dtu_showpkt).
    bool (*dump)();

    const tag_entry* cfg_table;   // TAG configuration protocol
    int cfg_rows;
    const tag_entry* param_table; // IEC-101 parameter service
    int param_rows;

    bool status_listings;  // commands 0x51 and 0x52 list rows (else echoed without data)
    bool keep_cfg_frames;  // answered configuration frames stay in the data
    bool gps_pair;         // the GPS-101 service answers TI 0x49

    // Injectable for tests; null takes the platform's.
    void (*now)(struct timeval* tv);  // monotonic now (clock_now)
    void (*sleep_ms)(int ms);         // pause between parameter reply frames
    int (*gps_connect)();             // position query on /tmp/dodtu (gps_user_connect)
    param_session* session;           // null: the process-wide parameter session

    // Limits of other hosts' forms; 0 keeps the bridge's.
    int cfg_data_max;  // item bytes of one TAG reply (bridge 1015, at most that)
    int gps_room;      // user data and payload of one GPS-101 reply (bridge 34, at most 255)
};

// The receive filter contract: data is changed in place; the result is the
// number of bytes left at its start.
