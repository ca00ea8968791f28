// IEC 60870-5-101 (FT1.2) and -104 (APCI) frames as the gateway carries
// them: delimiting, framing checks and the application class that fixes
// the protection of the secure frame.
//
// Classification itself changes nothing outside the frame (apart from the
// FT1.2 link-address rewrite): what a frame asks of the gateway (set the
// clock, extend or restart the upgrade digest, end the upgrade) comes back
// as an enc_iec_effect, which the station session applies only to frames
// of an authenticated master station that passed every check.
#pragma once
#include "cryptgate/buf.h"
#include "cryptgate/md5.h"

#include <cstdint>

struct enc_iec_lengths {
    int addr101, rsn101, pub101, ifo101;
    int rsn104, pub104, ifo104;
};
extern enc_iec_lengths enc_iec;

// Upgrade check, shared by every session.
extern MD5_CTX enc_md5_ctx;
extern int enc_upd_result;  // 0; -1..-3 a failure recorded; 1..3 due to be reported

enum enc_iec_effect_kind { ENC_IEC_NONE = 0, ENC_IEC_CLOCK, ENC_IEC_DIGEST, ENC_IEC_UPD_START, ENC_IEC_UPD_END };

struct enc_iec_effect {
    int kind;
    // ENC_IEC_CLOCK: CP56Time2a fields as received
    int year, month, day, hour, minute, msec;
    // ENC_IEC_DIGEST: bytes [offset, offset + len) of the IEC frame
    int offset, len;
};

void enc_iec_cfg();

// Results of the frame checks: a length > 0, ENC_IEC_INCOMPLETE (wait for
// more bytes) or ENC_IEC_MALFORMED (no frame can start here).
inline constexpr int ENC_IEC_INCOMPLETE = 0;
inline constexpr int ENC_IEC_MALFORMED = -1;

int enc_iec101_check(enc_buf* buf, int* cls, enc_iec_effect* eff = nullptr);
int enc_iec104_check(enc_buf* buf, int* cls, enc_iec_effect* eff = nullptr);
// The 101 check, then the 104 check; incomplete when either may still
// complete, malformed only when both refuse.
int enc_iec_check(enc_buf* buf, int* cls, enc_iec_effect* eff = nullptr);

enum enc_iec_kind { ENC_IEC101 = 0, ENC_IEC104 = 1 };
// asdu_off: offset of the ASDU in the frame (for effect offsets).
int enc_asdu_class(const uint8_t* asdu, int len, int kind, enc_iec_effect* eff = nullptr, int asdu_off = 0);
int enc_class_to_apptype(int cls);

// Carries out an effect; frame is the IEC frame it came from.  A clock
// value out of range is logged and not set.
void enc_iec_apply(const enc_iec_effect& eff, const uint8_t* frame, int frame_len);
