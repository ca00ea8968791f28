// The session of one port: master-station or management-tool state,
// handshake values, reassembly records and the frame buffer replies are
// built in.
#pragma once
#include "cryptgate/buf.h"
#include "cryptgate/iec.h"
#include "cryptgate/timer.h"

#include <cstdint>

struct enc_port;

// One multi-packet reassembly (below 2048 bytes per object).
struct enc_multipkt {
    int last;   // index of the last chunk taken, 0 = none
    int total;  // chunk count announced by the latest chunk
    int length;
    uint8_t data[2048];
};

enum enc_state {
    ENC_ST_IDLE = 0,
    ENC_ST_R1 = 1,        // R1 answered
    ENC_ST_SIGNED = 2,    // signature verified
    ENC_ST_R1_2 = 3,      // R1 answered in the second handshake
    ENC_ST_AUTH = 4,      // authenticated
    ENC_ST_DATA = 5,      // data flowing
    ENC_ST_TOOL_CERT = 6, // tool certificate verified
    ENC_ST_TOOL = 7,      // tool authenticated
};

struct enc_session {
    int state;
    uint8_t peer_obj;  // OBJ of the last frame received; 1 = management tool
    enc_timer timer;   // inactivity, 600 s
    uint8_t r[8];
    uint8_t r2[8];
    uint8_t gw_key;
    uint8_t sta_key;
    uint8_t tool_id[8];
    uint8_t last_random[8];
    enc_multipkt sign;
    enc_multipkt certs[8];
    enc_buf frame;
    // An accepted uplink connection whose peer has not logged in yet: its
    // inactivity limit runs from the accept, frames do not extend it, and
    // when it expires the connection is closed.  NULL once a station is
    // authenticated or a tool has logged in, and on every other port.
    enc_port* stranger;
};

// A station session whose handshake is complete: the only one whose frames
// may set the clock or drive the upgrade check, and the only one frames
// from the terminal go up to.
inline bool enc_station_authenticated(const enc_session* s)
{
    return s->peer_obj != 1 && (s->state == ENC_ST_AUTH || s->state == ENC_ST_DATA);
}

// Whether an encrypted frame may cost the chip a decryption: only once its
// sender has logged in (a station authenticated, a tool past its signature),
// so that nobody else can keep the chip, and with it the loop, busy.
// peer_obj is the OBJ of the frame at hand.
inline bool enc_may_decipher(const enc_session* s)
{
    return s->peer_obj == 1 ? s->state == ENC_ST_TOOL : enc_station_authenticated(s);
}
