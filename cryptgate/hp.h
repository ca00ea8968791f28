// The registration link: the uplink's master-station data carried over UDP
// inside '{'-marked frames, with registration and heartbeats.
#pragma once
#include "cryptgate/gateway.h"

struct enc_hp_proto {
    int state;  // 1 send registration, 2 waiting for its ack, 3 heartbeat sent, 4 registered
    int retries;
    int64_t sent_ms;  // last registration or heartbeat sent; 0 = send at once
};

extern const enc_link_ops enc_hp_ops;

void enc_hp_connect(enc_link* link);
int enc_hp_start(enc_link* link);
int HP_heartbeat(enc_link* link);
int HP_net_recv(enc_link* link, enc_buf* rx);
int enc_hp_send(enc_link* link, enc_buf* buf, const sockaddr_in* peer);
int enc_hp_state(enc_link* link);
void enc_hp_close(enc_link* link);
int enc_hp_send_reg(enc_link* link);
