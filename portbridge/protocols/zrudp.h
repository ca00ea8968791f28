// ZRUDP link protocol (client type 1, over UDP): '{'-framed registration,
// heartbeat and data, with an acknowledgement expected within 10 s.
#pragma once
#include <cstdint>

#include "protocols/zrtcp.h"
#include "protocols/zrudp_frame.h"

int ZRUDP_heartbeat(void* ctx, dtu_link* link);
int ZRUDP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
int ZRUDP_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
