// HP link protocol (client type 8 over TCP, 9 over UDP): '{'-framed
// registration, heartbeat and data like ZRUDP, with two retries before a
// missing acknowledgement resets the link, and chunking of long records.
#pragma once
#include <array>
#include <cstdint>

#include "protocols/proto_common.h"
#include "protocols/zrudp_frame.h"

enum { HP_STOPPED = 0, HP_UNREG = 1, HP_REG_WAIT = 2, HP_HEART_WAIT = 3, HP_REGISTERED = 4, HP_MAX_RETRIES = 3 };

struct HP_priv : priv_head {
    int state = 0;
    int retries = 0;             // acknowledgement timeouts in a row
    struct timeval last_send{};  // base of the heartbeat and acknowledgement timers
    // "last_send zeroed": both timers count as expired.  Kept as a flag, since
    // a zero stamp compared with the wrapping clock would read as the future
    // for half of every 49-day cycle and never time out.
    bool stamp_zeroed = false;
    // TCP: bytes of a frame from the centre not complete yet.
    std::array<uint8_t, DTU_FRAME_BUF> rx{};
    int rx_len = 0;
};

void HP_start(dtu_link* link);
void HP_stop(dtu_link* link);
int HP_state(dtu_link* link);
int HP_heartbeat(void* ctx, dtu_link* link);
int HP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
int HP_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
