#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "cryptgate/gateway.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

enc_side enc_up;
enc_side enc_dw;
int enc_pkt_dump = 0;
int enc_serial_gap_us = 200000;
pthread_t enc_up_thread = 0;

const char* enc_side_name(const enc_side* side)
{
    return side->mode == 1 || side->mode == 2 || side->mode == 6 ? "UP" : "DW";
}

int enc_wan_up() { return 1; }

void enc_side_clear(enc_side* side)
{
    std::memset(static_cast<void*>(side), 0, sizeof *side);
    side->listen_fd = -1;
    side->serial.fd = -1;
    for (auto& l : side->links) {
        l.fd = -1;
        l.connecting_fd = -1;
    }
}

int enc_up_init()
{
    enc_up.mode = nvram_int("encup_mode");
    switch (enc_up.mode) {
    default:
        return -1;
    }
}

int enc_dw_init()
{
    enc_dw.mode = nvram_int("encdw_mode");
    switch (enc_dw.mode) {
    default:
        return -1;
    }
}

int enc_up_fdset(struct timeval*, fd_watch*) { return 0; }
int enc_dw_fdset(struct timeval*, fd_watch*) { return 0; }
int enc_up_service(fd_watch*) { return -1; }
int enc_dw_service(fd_watch*) { return 0; }
int enc_up_close() { return 0; }
int enc_dw_close() { return 0; }
int enc_up_tx(enc_buf*) { return 0; }
int enc_dw_tx(enc_buf*) { return 0; }
