// Frames of the crypto chip on SPI.
//
// Command (enc_chip_cmd), at most 1032 bytes:
//   55 CLA INS P1 P2 Lc(2, big-endian) data(Lc <= 1024) LRC
// Response (enc_chip_rsp), Le + 6 bytes:
//   xx SW1 SW2 Le(2, big-endian) data(Le) LRC
// The LRC is the complement of the XOR of the covered bytes: command bytes
// 1 .. 6 + Lc, response bytes 1 .. 4 + Le.
#pragma once
#include <cstdint>
#include <span>

inline constexpr int ENC_CHIP_CMD_MAX = 1032;
inline constexpr int ENC_CHIP_DATA_MAX = 1024;

uint8_t enc_chip_lrc(const uint8_t* bytes, int n);

// Writes head, Lc and the data parts (in order) into frame (1032 bytes);
// returns the full frame length Lc + 8 (LRC not yet filled in), or -1 when
// the data exceed 1024 bytes.
int enc_chip_cmd_build(uint8_t* frame, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                       std::span<const uint8_t> part1 = {}, std::span<const uint8_t> part2 = {},
                       std::span<const uint8_t> part3 = {});

// Fills in the command's LRC after its data; returns Lc + 8 (the caller
// compares it with the length it built), or -1 when Lc is above 1024.
int enc_chip_lrc_set(uint8_t* frame);

// Le + 6 when the response's LRC matches, else -1; n is the number of
// bytes available at rsp (a frame longer than that is -1).
int enc_chip_lrc_check(const uint8_t* rsp, int n);

inline int enc_chip_rsp_le(const uint8_t* rsp) { return (rsp[3] << 8) | rsp[4]; }

// The acceptance rules of one transfer attempt, applied to what the device
// returned: count = transfer count, cmd_len = command length, rsp = the
// response buffer of rsp_size bytes.
enum enc_chip_verdict {
    ENC_CHIP_RSP_OK = 0,    // SW 90 00
    ENC_CHIP_RSP_IOCTL,     // count 0 or below
    ENC_CHIP_RSP_LEN,       // R = count - cmd_len not above 5, or Le not below R - 5
    ENC_CHIP_RSP_LRC,       // the LRC check does not give exactly R
    ENC_CHIP_RSP_SW,        // a status word other than 90 00
};
enc_chip_verdict enc_chip_rsp_verdict(int count, int cmd_len, const uint8_t* rsp, int rsp_size);
