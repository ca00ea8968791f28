// The crypto chip: transfer with retries and reset, one operation per chip
// command, the start-up that publishes the chip's identity under /tmp/gm,
// and the command-line tool modes "cerrec" and "init".
//
// Every operation returns 0 on success and -1 on failure; "room" arguments
// are the caller's buffer size, replaced by the number of bytes returned.
#pragma once
#include <cstdint>

// Process-wide state of the driver.
struct enc_chip_state {
    int failures;  // consecutive commands the transport failed; the sixth resets the chip
    int dump;      // enc_chippkt: log and dump every chip frame
};
extern enc_chip_state enc_chip;

inline constexpr const char* ENC_CHIP_DEVICE = "/dev/spidev1.0";
inline constexpr uint32_t ENC_CHIP_SPEED_HZ = 1000000000u;
inline constexpr int ENC_CHIP_RESET_LINE = 25;

// Encryption parameters of a session: the tool mode (P1 P2 = 62 02) puts
// tool_id, r, r and ~r in front of the data, the station mode (60 01) r, ~r.
struct enc_cipher_params {
    bool tool;
    const uint8_t* tool_id;  // 8 bytes, tool mode only
    const uint8_t* r;        // 8 bytes
};

void enc_chip_reset();
void enc_chip_sw_log(uint8_t sw1, uint8_t sw2);
// One command frame of cmd_len bytes (LRC filled in here) -> the transfer
// count; -1 at once when the chip refuses with a status word, or after five
// attempts the transport failed (no answer, wrong length or LRC).
int enc_chip_xfer(uint8_t* cmd, int cmd_len, uint8_t* rsp, int rsp_size);

int enc_chip_import_own_cert(const uint8_t* data, int n);
int enc_chip_import_slot_cert(int slot, const uint8_t* data, int n);
int enc_chip_import_cert(int slot, const uint8_t* data, int n);
int enc_chip_export(int p1, uint8_t* out, int* room);
int enc_chip_export_cert(uint8_t* out, int* room);
int enc_chip_export_pubkey(uint8_t* out, int* room);
int enc_chip_random(uint8_t out[8]);
int enc_chip_number(uint8_t out[8]);
int enc_chip_key_version(uint8_t* out);
int enc_chip_sign(const uint8_t* data, int n, uint8_t* out, int* room);
int enc_chip_sta_auth(const uint8_t r1[8], uint8_t r2[8], uint8_t sig[64]);
int enc_chip_sta_verify(uint8_t key, const uint8_t sig[64]);
int enc_chip_encrypt(const enc_cipher_params& prm, const uint8_t* in, int n, uint8_t* out, int* room);
int enc_chip_decrypt(const enc_cipher_params& prm, const uint8_t* in, int n, uint8_t* out, int* room);
int enc_chip_verify(uint8_t key, const uint8_t* part1, int n1, const uint8_t* part2, int n2);
int enc_chip_tool_key(const uint8_t* data, int n);
int enc_chip_key_update(int p1, uint8_t key, const uint8_t data[245]);
int enc_chip_read_file_cert(uint8_t* out, int* room);
int enc_chip_tool_verify_sign(const uint8_t* sig, int n);
int enc_chip_tool_verify_cert(const uint8_t* cert, int n);

int enc_chip_init();
int enc_cer_writeback();
// Tool modes: argv holds the words after the program name.
void enc_cer_tool(int argc, char** argv);
