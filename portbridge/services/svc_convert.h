// Value meanings shared by the TAG table and the IEC-101 parameter table:
// the serial line codes, the keep-online modes, the work modes, the
// settings of a serial port and dotted addresses.  Each map answers -1 for
// a value outside it.
#pragma once
#include <cstdint>
#include <string>

// Serial line settings: wire value <-> stored code.
int serial_baud_to_code(int wire);      // 4,5,6,8,9,11,12 -> 4..10
int serial_baud_to_wire(int code);
int serial_databits_to_code(int wire);  // 5..8 -> 4..1
int serial_databits_to_wire(int code);
int serial_stopbits_to_code(int wire);  // 0 -> 1, 2 -> 2
int serial_stopbits_to_wire(int code);
int serial_parity_to_code(int wire);    // 0,1,2 -> 1,2,3
int serial_parity_to_wire(int code);
int serial_flow_to_code(int wire);      // 1 -> 3 (on), any other -> 1 (off)
int serial_flow_to_wire(int code);      // 1 -> 0, 2 or 3 -> 1

enum serial_setting { SER_BAUD, SER_DATABITS, SER_STOPBITS, SER_PARITY, SER_FLOW };
// Settings key of port 1 or 2 ("dtu_baudrate", "dtu_baudrate1", ...).
const char* serial_key(serial_setting what, int port);
int serial_to_code(serial_setting what, int wire);
int serial_to_wire(serial_setting what, int code);

// Keep-online mode of WAN 1: wire 0..4 <-> stored 1, 2, 6, 5, 7.
int kponm_to_stored(int wire);
int kponm_to_wire(int stored);

// Work mode: wire 0, 1, 3, 4 <-> client link types 4, 2, 9, 8; 7 is the server mode.
enum { WORK_MODE_SERVER = 7 };
int work_mode_to_type(int wire);
int work_mode_from_type(int type);

// Strict dotted IPv4 address ("a.b.c.d", each 0..255) into bytes a, b, c, d.
bool dotted_to_bytes(const char* text, uint8_t out[4]);
// "%d.%d.%d.%d" of four bytes.
std::string bytes_to_dotted(const uint8_t in[4]);

// Byte order helpers.
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
inline uint32_t get_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put_le16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline uint32_t get_le32(const uint8_t* p)
{
    return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
