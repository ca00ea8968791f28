// Plain link protocol: transparent data, with an optional registration
// string sent once after connecting, a heartbeat string after every idle
// heartbeat interval and a prefix before every serial record.  Each string
// may be written as hex text ("-0A0D").
#include "protocols/plain.h"
#include "protocols/proto_common.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"

// Each link's record moves from unregistered to registered on a heartbeat tick, and until then
// both receive paths drop their data. Registration, heartbeats and prefixed serial records are all
// built in this one buffer, which every link shares, so a frame has to be handed to dtu_net_send
// before the next one is built. Successful serial sends and heartbeat ticks restart the same idle
// timer.
uint8_t frame_buf[DTU_FRAME_BUF];

namespace {

enum { PLAIN_STOPPED = 0, PLAIN_UNREG = 1, PLAIN_REG = 2 };

proto_priv* priv_of(dtu_link* link) { return priv_get<proto_priv>(link); }

bool heartbeat_due(const dtu_link* link, const proto_priv* p)
{
    // Unsigned subtraction stays right when the millisecond count wraps: from 0xFFFFFF00 to 0x100
    // gives 512 ms.
    uint32_t elapsed = tv_ms(dtu_time_now()) - tv_ms(p->last_send);
    return elapsed >= static_cast<uint32_t>(link->heart_interval) * 1000u;
}

}  // namespace

int proto_text_bytes(const char* text, uint8_t* out, int cap)
{
    if (text[0] != '-') {
        int n = 0;
        while (text[n] && n < cap) {
            out[n] = static_cast<uint8_t>(text[n]);
            n++;
        }
        return n;
    }
    const char* c = text + 1;
    int n = 0;
    while (*c && n < cap) {
        int hi = hex_nibble(c[0]);
        // An odd last digit stands for a byte of its own: "-0A5" gives 0A 05.
        if (c[1] == '\0') {
            if (hi >= 0) out[n++] = static_cast<uint8_t>(hi);
            break;
        }
        if (hi < 0) break;
        int lo = hex_nibble(c[1]);
        // A bad second digit keeps the first as a byte and ends the text, so "-1G" gives 01; a bad
        // first digit ends it with nothing added.
        if (lo < 0) {
            out[n++] = static_cast<uint8_t>(hi);
            break;
        }
        out[n++] = static_cast<uint8_t>(hi << 4 | lo);
        c += 2;
    }
    return n;
}

int PLAIN_state(dtu_link* link)
{
    if (link->reg_str[0] == '\0') return PROTO_NA;
    proto_priv* p = priv_of(link);
    return p && p->state == PLAIN_REG ? PROTO_REG : PROTO_UNREG;
}

int PLAIN_heartbeat(void* /*ctx*/, dtu_link* link)
{
    proto_priv* p = priv_of(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    const char* text;
    if (p->state == PLAIN_UNREG)
        text = link->reg_str;
    else if (p->state == PLAIN_REG && heartbeat_due(link, p))
        text = link->heart_str;
    else
        return 0;
    int n = proto_text_bytes(text, frame_buf, DTU_FRAME_BUF);
    // Empty text skips the send but still counts as done, so a link without a registration string
    // registers on its first tick. A failed send leaves state and timer alone, and the next tick
    // tries again.
    if (n > 0 && dtu_net_send(link, frame_buf, n) < 0) return 0;
    p->last_send = dtu_time_now();
    p->state = PLAIN_REG;
    return 1;
}

void PLAIN_start(dtu_link* link)
{
    proto_start_registering<proto_priv>(link, PLAIN_UNREG, PLAIN_heartbeat);
}

void PLAIN_stop(dtu_link* link) { priv_release(link); }

int PLAIN_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    proto_priv* p = priv_of(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if (p->state == PLAIN_REG) dtu_serial_send(ctx, link, data, len);
    return 0;
}

int PLAIN_serial_recv(void* /*ctx*/, dtu_link* link, const uint8_t* data, int len)
{
    proto_priv* p = priv_of(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if (p->state != PLAIN_REG) return 0;
    int plen = proto_text_bytes(link->prefix_str, frame_buf, DTU_FRAME_BUF);
    int rc;
    if (plen > 0) {
        // A record that does not fit behind its prefix is dropped whole, never cut.
        if (plen + len > DTU_FRAME_BUF) {
            logmsg(3, "(%d)recv[%d]byte but buff[%d]byte\r\n", link->link_no, plen + len, DTU_FRAME_BUF);
            return 0;
        }
        std::memcpy(frame_buf + plen, data, static_cast<size_t>(len));
        rc = dtu_net_send(link, frame_buf, plen + len);
    } else {
        // Without a prefix the data skips frame_buf, so its size sets no limit here.
        rc = dtu_net_send(link, data, len);
    }
    if (rc < 0) return 0;
    // Serial data sent counts as activity and puts off the next heartbeat.
    p->last_send = dtu_time_now();
    return len;
}

const dtu_proto_ops PLAIN_ops = {PLAIN_state, PLAIN_heartbeat, PLAIN_start, PLAIN_stop,
                                 PLAIN_net_recv, nullptr, nullptr, PLAIN_serial_recv};
