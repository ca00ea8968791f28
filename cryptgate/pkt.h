// The secure frame between the gateway and the master station or the
// management tool:
//   EB L(2) EB 00 flags payload(L - 2) sum8 D7
// flags: bits 0-2 IDE (sender), bit 3 ENC, bits 6-7 OBJ (session object).
// Plain payload: T, for T < 8 the IEC frame (length byte + frame), then the
// item block (2-byte length + items).
#pragma once
#include "cryptgate/gateway.h"
#include "cryptgate/session.h"

#include <cstdint>

struct enc_item {
    uint8_t* data;
    int len;  // parsing: 0 = open item taking the rest of the block
    int max;
};

struct enc_iec_ref {
    uint8_t* data;
    int len;
};

// Rows of the security table: {type, time, random, signature, key index}.
struct enc_security_row {
    uint8_t type, time, random, sign, key;
};
extern const enc_security_row enc_security_table[9];
const enc_security_row* enc_security_row_of(int type);

extern const char* const enc_ide_names[8];
extern const char* const enc_obj_names[4];

enum : uint16_t {
    ENC_SW_OK = 0x9000,
    ENC_SW_PEER_REJECTED = 0x9090,
    ENC_SW_KEY_UPDATE_1 = 0x9091,
    ENC_SW_KEY_UPDATE_2 = 0x9092,
    ENC_SW_PUBKEY = 0x9095,
    ENC_SW_MULTIPKT = 0x9096,
    ENC_SW_CERT = 0x9097,
    ENC_SW_APPTYPE = 0x9101,
    ENC_SW_SIGN = 0x9102,
    ENC_SW_DECRYPT = 0x9103,
    ENC_SW_RANDOM = 0x9104,
    ENC_SW_TIME = 0x9105,
    ENC_SW_CLEAR = 0x9106,
    ENC_SW_TYPE = 0x9107,
    ENC_SW_CHIP = 0x9109,
    ENC_SW_CHECKSUM = 0x9110,
};

inline constexpr int ENC_PKT_MIN = 8;

uint8_t enc_sum8(const uint8_t* bytes, int n);

// Result -2 incomplete, -1 no frame here, 0 accepted, 1 rejected (drop
// the frame's L + 6 bytes).  Never moves rx's read index.
int enc_pkt_parse(enc_port* port, enc_session* s, int* type, enc_buf* rx, enc_iec_ref* iec, enc_item* items,
                  int* count);
int enc_pkt_build(enc_session* s, int type, enc_buf* buf, const enc_iec_ref* iec, const enc_item* items, int count,
                  bool encrypt);
int enc_pkt_encrypt(enc_session* s, const uint8_t* payload, int n, uint8_t* out, int* out_len);
int enc_decipher_check(enc_port* port, enc_session* s, const uint8_t* cipher, int n, uint8_t* plain, int* plain_len);
int enc_cert_decipher_check(enc_session* s, const uint8_t* data, int n, uint8_t* out, int* out_len);
int enc_check_time(const uint8_t t[6]);
int enc_check_random(const uint8_t r[8], const enc_session* s);
int enc_send_status(enc_port* port, int type, uint16_t code);
int enc_pkt_mul(enc_port* port, enc_multipkt* rec, int index, int total, const uint8_t* data, int n, bool ack);
// -2 an IEC frame is not complete yet (wait), -1 no IEC frame at the read
// index (skip a byte), 0 frame sent up, 1 frame taken but not sent.
int enc_dev_to_sta(enc_session* s, enc_buf* rx);
// Each run warns once when a replay check or decryption is switched off.
void enc_pkt_warnings_reset();

// The length of the secure frame at rx's read index (L + 6); 0 when its
// head is not complete.
int enc_pkt_length(const enc_buf* rx);
