/*
 * Holds the global uplink and downlink sides and routes opening, waiting, servicing, sending and
 * closing to the link, server or serial code that fits a side's mode. An init call reads the mode
 * from nvram into the side, and the later fdset, service, transmit and close calls branch on that
 * stored value, so init has to come first. Modes 1, 2 and 6 belong to the uplink and 3, 4 and 5 to
 * the downlink: 2 and 6 listen, 3 is a serial port, and 1, 4 and 5 use configured links.
 */
#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "cryptgate/gateway.h"
#include "cryptgate/links.h"
#include "cryptgate/serial.h"
#include "cryptgate/session_ops.h"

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
    // A side whose mode is still 0, as after enc_side_clear, reads as DW, enc_up included.
    return side->mode == 1 || side->mode == 2 || side->mode == 6 ? "UP" : "DW";
}

int enc_wan_up() { return 1; }

void enc_side_clear(enc_side* side)
{
    std::memset(static_cast<void*>(side), 0, sizeof *side);
    // Zero is a valid descriptor number, so after the memset these fields need -1 to mean not
    // open.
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
    case 2:
    case 6:
        if (enc_link_server(&enc_up) < 0) return -1;
        if (enc_up.mode == 6) enc_up_serial_start();
        break;
    case 1:
        enc_up.policy = 2;
        enc_link_cfg(&enc_up, "encup_link");
        break;
    default:
        return -1;
    }
    enc_up.sess_ops = &enc_up_sess_ops;
    return 0;
}

int enc_dw_init()
{
    // Set before the switch because mode 3 calls alloc through it at once.
    enc_dw.sess_ops = &enc_dw_sess_ops;
    enc_dw.mode = nvram_int("encdw_mode");
    switch (enc_dw.mode) {
    case 3:
        if (enc_dw_serial_open(&enc_dw) != 0) return -1;
        enc_dw.sess_ops->alloc(&enc_dw.serial);
        return 0;
    case 4:
    case 5:
        enc_dw.policy = 2;
        enc_link_cfg(&enc_dw, "encdw_link");
        return 0;
    default:
        return -1;
    }
}

int enc_up_fdset(struct timeval* timeout, fd_watch* w)
{
    if (enc_up.mode == 2 || enc_up.mode == 6) w->want_read(enc_up.listen_fd);
    return enc_link_fdset(&enc_up, timeout, w);
}

int enc_dw_fdset(struct timeval* timeout, fd_watch* w)
{
    if (enc_dw.mode == 3) return enc_serial_fdset(&enc_dw.serial, timeout, w);
    if (enc_dw.mode == 4 || enc_dw.mode == 5) return enc_link_fdset(&enc_dw, timeout, w);
    return 0;
}

int enc_up_service(fd_watch* w)
{
    if (enc_up.mode == 2 || enc_up.mode == 6) return enc_link_server_service(&enc_up, w);
    // A nonzero poll result becomes -1 here, whereas the downlink hands its result on unchanged.
    if (enc_up.mode == 1) return enc_link_poll(&enc_up, w) != 0 ? -1 : 0;
    return -1;
}

int enc_dw_service(fd_watch* w)
{
    if (enc_dw.mode == 3) return enc_serial_service(&enc_dw, w);
    if (enc_dw.mode == 4 || enc_dw.mode == 5) return enc_link_poll(&enc_dw, w);
    return 0;
}

int enc_up_close()
{
    enc_up_serial_stop();
    enc_link_close_all(&enc_up);
    return 0;
}

int enc_dw_close()
{
    if (enc_dw.mode == 3)
        enc_serial_close(&enc_dw.serial);
    else if (enc_dw.mode == 4 || enc_dw.mode == 5)
        enc_link_close_all(&enc_dw);
    return 0;
}

int enc_dw_tx(enc_buf* buf)
{
    if (enc_pkt_dump) {
        logmsg(6, "DWTX");
        DUMP_BUFFER(buf->write - buf->read, buf->data.data() + buf->read);
    }
    if (enc_dw.mode == 3) return enc_serial_write(&enc_dw.serial, buf);
    if (enc_dw.mode == 4 || enc_dw.mode == 5) return enc_link_send_all(&enc_dw, buf);
    return 0;
}
