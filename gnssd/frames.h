// Configuration frames of the GNSS receiver: UBX binary frames (0xB5 0x62,
// class, id, 16-bit little-endian length, payload, 8-bit Fletcher checksum
// over class..payload) and the proprietary NMEA commands, per receiver type.
#pragma once
#include <cstdint>
#include <span>

// The write counter a frame counts in.
enum cfg_counter { CNT_GNSS = 0, CNT_NMEA, CNT_PRT, CNT_PLUS1, CNT_PLUS2, CNT_NONE, CNT_COUNT = CNT_NONE };

struct cfg_frame {
    const char* name;
    std::span<const uint8_t> bytes;
    cfg_counter counter;
};

// The frames of one repetition for receiver type 0, 1 or 2, in order.
std::span<const cfg_frame> gps_cfg_frames(int type);

// UBX checksum (CK_A, CK_B) over the bytes from class to the payload's end.
void ubx_checksum(std::span<const uint8_t> class_to_payload, uint8_t* ck_a, uint8_t* ck_b);
