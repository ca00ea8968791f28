/*
 * Translates serial, keep-online and work-mode values between wire numbers and stored codes, and
 * IPv4 addresses between text and four bytes. One pair table serves both directions, so a row edit
 * changes writing and reading together. Callers holding a serial_setting go through the switch
 * functions, which pick the matching map; flow control is coded by hand because its two directions
 * are not mirror images. Nothing here keeps state.
 */
#include "services/svc_convert.h"


#include <cstdio>
#include <cstdlib>

namespace {

struct pair {
    int wire;
    int stored;
};

// First match wins, so a wire value must appear once per table. The -1 for a miss works only while
// no row holds -1 itself.
int to_stored(const pair* map, int n, int wire)
{
    for (int i = 0; i < n; ++i)
        if (map[i].wire == wire) return map[i].stored;
    return -1;
}

int to_wire(const pair* map, int n, int stored)
{
    for (int i = 0; i < n; ++i)
        if (map[i].stored == stored) return map[i].wire;
    return -1;
}

// N is deduced from the array, so adding a row needs no separate count.
template <int N>
int stored_of(const pair (&map)[N], int wire) { return to_stored(map, N, wire); }
template <int N>
int wire_of(const pair (&map)[N], int stored) { return to_wire(map, N, stored); }

// The wire's baud codes skip 7 and 10 (2400 = 4 ... 19200 = 8, 38400 = 9,
// 57600 = 11, 115200 = 12); the stored codes are 4..10.
constexpr pair kBaud[] = {{4, 4}, {5, 5}, {6, 6}, {8, 7}, {9, 8}, {11, 9}, {12, 10}};
constexpr pair kDatabits[] = {{5, 4}, {6, 3}, {7, 2}, {8, 1}};
constexpr pair kStopbits[] = {{0, 1}, {2, 2}};
constexpr pair kParity[] = {{0, 1}, {1, 2}, {2, 3}};
// The stored codes are not in wire order: wire 2 is stored as 6 and wire 3 as 5, so no offset can
// replace the table.
constexpr pair kKponm[] = {{0, 1}, {1, 2}, {2, 6}, {3, 5}, {4, 7}};
constexpr pair kWorkMode[] = {{0, 4}, {1, 2}, {3, 9}, {4, 8}};

}  // namespace

int serial_baud_to_code(int wire) { return stored_of(kBaud, wire); }
int serial_baud_to_wire(int code) { return wire_of(kBaud, code); }
int serial_databits_to_code(int wire) { return stored_of(kDatabits, wire); }
int serial_databits_to_wire(int code) { return wire_of(kDatabits, code); }
int serial_stopbits_to_code(int wire) { return stored_of(kStopbits, wire); }
int serial_stopbits_to_wire(int code) { return wire_of(kStopbits, code); }
int serial_parity_to_code(int wire) { return stored_of(kParity, wire); }
int serial_parity_to_wire(int code) { return wire_of(kParity, code); }
// Stored 2 reads back as wire 1, but writing wire 1 stores 3, so a round trip turns 2 into 3.
int serial_flow_to_code(int wire) { return wire == 1 ? 3 : 1; }
int serial_flow_to_wire(int code)
{
    if (code == 1) return 0;
    if (code == 2 || code == 3) return 1;
    return -1;
}

const char* serial_key(serial_setting what, int port)
{
    // Rows are indexed by serial_setting and must keep the enum's order; a port other than 2 gets
    // the first column.
    static const char* const keys[5][2] = {
        {"dtu_baudrate", "dtu_baudrate1"}, {"dtu_databit", "dtu_databit1"}, {"dtu_stopbit", "dtu_stopbit1"},
        {"dtu_parity", "dtu_parity1"},     {"dtu_flowctrl", "dtu_flowctrl1"},
    };
    return keys[what][port == 2 ? 1 : 0];
}

int serial_to_code(serial_setting what, int wire)
{
    switch (what) {
    case SER_BAUD: return serial_baud_to_code(wire);
    case SER_DATABITS: return serial_databits_to_code(wire);
    case SER_STOPBITS: return serial_stopbits_to_code(wire);
    case SER_PARITY: return serial_parity_to_code(wire);
    case SER_FLOW: return serial_flow_to_code(wire);
    }
    return -1;
}

int serial_to_wire(serial_setting what, int code)
{
    switch (what) {
    case SER_BAUD: return serial_baud_to_wire(code);
    case SER_DATABITS: return serial_databits_to_wire(code);
    case SER_STOPBITS: return serial_stopbits_to_wire(code);
    case SER_PARITY: return serial_parity_to_wire(code);
    case SER_FLOW: return serial_flow_to_wire(code);
    }
    return -1;
}

int kponm_to_stored(int wire) { return stored_of(kKponm, wire); }
int kponm_to_wire(int stored) { return wire_of(kKponm, stored); }
int work_mode_to_type(int wire) { return stored_of(kWorkMode, wire); }
int work_mode_from_type(int type) { return wire_of(kWorkMode, type); }

// Bytes are stored as they are parsed, so a failure can leave out partly changed: "1.2.x" sets the
// first two and then returns false.
bool dotted_to_bytes(const char* text, uint8_t out[4])
{
    if (!text) return false;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return false;
        int v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked on each digit, so v cannot overflow; "010" is read as decimal 10, while
            // "0010" fails on its fourth digit.
            if (++digits > 3 || v > 255) return false;
        }
        out[i] = static_cast<uint8_t>(v);
        if (i < 3 && *p++ != '.') return false;
    }
    // Text after the fourth number, even a space, makes the address invalid.
    return *p == '\0';
}

std::string bytes_to_dotted(const uint8_t in[4])
{
    char text[20];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", in[0], in[1], in[2], in[3]);
    return text;
}

