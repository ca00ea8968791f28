// Plain link protocol and the helpers the link protocols share.
#pragma once
#include <cstdint>
#include <sys/time.h>

#include "common/platform/nmea.h"  // hex_nibble

struct dtu_link;

struct priv_kind;
// The owner tag every protocol's private record begins with: which protocol
// made the record (see proto_common.h).
struct priv_head {
    const priv_kind* owner = nullptr;
};

// Private state of a plain, ZRTCP or ZRUDP link.
struct proto_priv : priv_head {
    int state = 0;                // 0 stopped
    struct timeval last_send{};   // last registration, heartbeat or data frame sent
};

// The bytes a registration, heartbeat or prefix string stands for: text
// starting with '-' is hex text, any other text its own characters.
// Writes at most cap bytes to out; returns the count (may be 0).
int proto_text_bytes(const char* text, uint8_t* out, int cap);

int PLAIN_state(dtu_link* link);
int PLAIN_heartbeat(void* ctx, dtu_link* link);
void PLAIN_start(dtu_link* link);
void PLAIN_stop(dtu_link* link);
int PLAIN_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
int PLAIN_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len);
