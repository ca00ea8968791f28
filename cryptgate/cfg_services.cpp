// The gateway's forms of the bridge's configuration services, on the
// services library with a host table of its own: the first 39 rows of the
// TAG table, the whole parameter table, the link-state item always 3 (the
// gateway keeps none of the bridge's centre links), no status listings,
// configuration frames left in the chunk, GPS-101 on start byte 0x68 only
// without the satellite-count answer, and every reply written on the port
// it came from.
#include "cryptgate/cfg_services.h"

#include "cryptgate/gateway.h"
#include "cryptgate/serial.h"
#include "services/cfg_protocol.h"
#include "services/cfg_tags.h"
#include "services/gps101.h"
#include "services/param_service.h"
#include "services/param_table.h"

#include <cstring>
#include <unistd.h>

namespace {

// One write on the port.  On the downlink serial port the reply goes
// through its transmit ring: behind the bytes of a frame still queued there
// (a reply written past them would land inside that frame), and what the
// port does not take at once is queued instead of lost.
int enc_cfg_write(int fd, void*, const uint8_t* data, int len)
{
    enc_serial* s = &enc_dw.serial;
    if (fd < 0 || len <= 0) return 0;
    if (fd != s->fd || !s->ring || len > ENC_BUF_SIZE) return static_cast<int>(::write(fd, data, static_cast<size_t>(len)));
    enc_buf b;
    enc_buf_reset(&b);
    std::memcpy(b.data.data(), data, static_cast<size_t>(len));
    b.write = len;
    return enc_serial_write(s, &b);
}

// WAN up, no link: the answer of the link-state rows of both tables.
int enc_link_state() { return 3; }

bool enc_cfg_dump() { return enc_pkt_dump != 0; }

const svc_host kGatewayHost = {
    enc_cfg_write, nullptr, enc_link_state, enc_cfg_dump,
    cfg_tag_table, CFG_TAG_ROWS_GATEWAY, param_table, PARAM_ROWS,
    false, true, false,
    nullptr, nullptr, nullptr, nullptr,
    1011, 255,
};

}  // namespace

const svc_host* enc_cfg_host() { return &kGatewayHost; }

int CustOnUartRx_velkan(int fd, uint8_t* data, int len)
{
    int answered = 0;
    cfg_rx_scan(&kGatewayHost, fd, nullptr, data, len, &answered);
    return answered > 0 ? 1 : 0;
}

int GpsOnUartRx_velkan(int fd, uint8_t* data, int len)
{
    return GpsOnUartRx(&kGatewayHost, fd, nullptr, data, len, 1, 0x68);
}

int CustOnUart101Rx_velkan(int fd, uint8_t* data, int len)
{
    return CustOnUart101Rx_velkan(&kGatewayHost, fd, nullptr, data, len, 1);
}
