// The '{'-framed messages that ZRUDP and HP share: the 22-byte registration
// (also the heartbeat), the data frames, and the header of every frame from
// the centre (start byte, type, 16-bit length, 11-byte device id).
#pragma once
#include <cstdint>

#include "core/link.h"

enum {
    ZRF_MARK = 0x7B,   // '{': first byte of every frame (and the last of most)
    ZRF_REG = 0x01,
    ZRF_DATA = 0x09,
    ZRF_ACK = 0x81,    // centre: registration or heartbeat acknowledged
    ZRF_UNREG = 0x82,  // centre: unregister
    ZRF_REREG = 0x83,  // centre: register again (HP)
    ZRF_DOWN = 0x89,   // centre: data for the serial ports
    ZRF_REG_LEN = 22,
    ZRF_HEAD = 16,     // header of a data frame
    ZRF_ID_OFF = 4,
    ZRF_ID_LEN = 11,
    ZRF_MAX_CHUNK = DTU_FRAME_BUF - ZRF_HEAD,  // data bytes in one frame
};

// 22-byte registration frame into out; with_port puts the local port (HP)
// in place of 00 00 (ZRUDP).
void zrf_build_reg(const dtu_link* link, bool with_port, uint8_t* out);
// Data frame into out: 16 + n bytes (n <= ZRF_MAX_CHUNK).  The UDP layout
// puts the closing '{' after the id and carries the header length; the TCP
// layout (HP) carries the frame length and closes the frame with '{'.
int zrf_build_udp_data(const dtu_link* link, const uint8_t* data, int n, uint8_t* out);
int zrf_build_tcp_data(const dtu_link* link, const uint8_t* data, int n, uint8_t* out);

inline int zrf_be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Bytes 4-14 of a centre frame (at least 15 bytes) against the link's device
// id, compared as text of at most 11 characters; logs "Wrong id" on a
// difference.
bool zrf_id_matches(const dtu_link* link, const uint8_t* frame);
