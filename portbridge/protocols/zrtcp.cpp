// ZRTCP: a 21-byte registration frame, the one-byte heartbeat 0xFE and FD/FE
// byte stuffing of the data both ways.  There is no acknowledgement: the link
// counts as registered once its registration frame has been sent.
#include "protocols/zrtcp.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/platform/log.h"
#include "core/serial.h"
#include "protocols/rwzrtcp.h"

// Carries data between the serial side and a centre that needs a registration first. Start makes
// the record and runs the heartbeat once; a successful send there moves the state to
// ZR_HEART_WAIT, and until then both receive operations drop their data. Outgoing records are
// stuffed and sent whole, while incoming reads are unstuffed with a trailing FD kept in the record
// between calls. Heartbeat and both receive paths build their output in the one frame_buf, so its
// contents do not outlast a call. RWZRTCP uses the same receive operations, which find its record
// through zrtcp_priv.
uint8_t zrtcp_pair(unsigned char high, unsigned char low)
{
    // The centre's decoding takes the raw character codes: for two decimal
    // digits this is packed BCD, and a missing digit (NUL) gives 0xD0.
    return static_cast<uint8_t>(((high * 16u) % 256u + low) % 256u - 0x30u);
}

void zrtcp_build_reg(const dtu_link* link, uint8_t* out)
{
    // Zeroed so that a short number leaves NULs: "123" becomes D0 D0 00 12 in the frame.
    unsigned char num[8] = {};
    for (size_t i = 0; i < sizeof num && i < sizeof link->number && link->number[i] != '\0'; ++i)
        num[i] = static_cast<unsigned char>(link->number[i]);
    // Last pair first.
    out[0] = zrtcp_pair(num[6], num[7]);
    // For '5' and '6': 0x35 * 16 keeps 0x50, plus 0x36 is 0x86, less 0x30 is 0x56.
    out[1] = zrtcp_pair(num[4], num[5]);
    out[2] = zrtcp_pair(num[2], num[3]);
    out[3] = zrtcp_pair(num[0], num[1]);
    // A 12-character id fills the field and leaves no NUL behind it.
    proto_put_text(out + 4, link->devid, sizeof link->devid, 12);
    uint32_t addr = ntohl(link->local.sin_addr.s_addr);
    out[16] = static_cast<uint8_t>(addr >> 24);
    out[17] = static_cast<uint8_t>(addr >> 16);
    out[18] = static_cast<uint8_t>(addr >> 8);
    out[19] = static_cast<uint8_t>(addr);
    out[20] = 0x00;
}

// FD FE 41 becomes FD ED FD EE 41, so an FE on the wire can only be a heartbeat. Output may be
// twice the input: a capacity of 4 takes two FE bytes but not a third byte. On -1, out holds a
// partial result that must not be sent.
int zrtcp_stuff(const uint8_t* data, int len, uint8_t* out, int cap)
{
    int n = 0;
    for (int i = 0; i < len; ++i) {
        uint8_t b = data[i];
        if (b == ZRTCP_ESC || b == ZRTCP_HEART) {
            if (n + 2 > cap) return -1;
            out[n++] = ZRTCP_ESC;
            out[n++] = b == ZRTCP_ESC ? ZRTCP_ESC_FD : ZRTCP_ESC_FE;
        } else {
            if (n + 1 > cap) return -1;
            out[n++] = b;
        }
    }
    return n;
}

// data and out must be separate buffers: a held FD followed by an ordinary byte writes two bytes
// for one read, which would overrun input not yet read.
void zrtcp_unstuff(zr_priv* priv, const uint8_t* data, int len, uint8_t* out, int cap,
                   void (*emit)(void* ctx, const uint8_t* bytes, int n), void* ctx)
{
    int n = 0;
    auto put = [&](uint8_t b) {
        // Emitting just before the store is why cap must be above 0; the byte is then stored
        // without another check.
        if (n == cap) {
            emit(ctx, out, n);
            n = 0;
        }
        out[n++] = b;
    };
    for (int i = 0; i < len; ++i) {
        uint8_t b = data[i];
        if (priv->esc_held) {
            // Cleared first because b may itself be an FD that has to be held anew: FD FD ED gives
            // FD FD.
            priv->esc_held = false;
            if (b == ZRTCP_ESC_FD) {
                put(ZRTCP_ESC);
                continue;
            }
            if (b == ZRTCP_ESC_FE) {
                put(ZRTCP_HEART);
                continue;
            }
            put(ZRTCP_ESC);  // an FD without its pair byte is data
        }
        if (b == ZRTCP_ESC) {
            // Its pair byte may come with the next read: TCP cuts the stream
            // wherever it likes.
            priv->esc_held = true;
            priv->esc_time = proto_now();
            continue;
        }
        put(b);
    }
    if (n > 0) emit(ctx, out, n);
}

namespace {

struct serial_sink {
    void* ctx;
    dtu_link* link;
};

void to_serial(void* sink, const uint8_t* bytes, int n)
{
    auto* s = static_cast<serial_sink*>(sink);
    dtu_serial_send(s->ctx, s->link, bytes, n);
}

}  // namespace

void zrtcp_flush_held(void* ctx, dtu_link* link, zr_priv* priv)
{
    // Runs from the heartbeat, so the real delay also depends on the ticks. A pair byte arriving
    // after the flush is delivered as ordinary data.
    if (!priv->esc_held || tv_diff_ms(proto_now(), priv->esc_time) < 1000) return;
    priv->esc_held = false;
    const uint8_t fd = ZRTCP_ESC;
    dtu_serial_send(ctx, link, &fd, 1);
}

zr_priv* zrtcp_priv(const dtu_link* link)
{
    // priv_get matches the exact owner tag, not base types, so a RWZRTCP record needs its own
    // lookup. Another record type derived from zr_priv would have to be added here.
    if (zr_priv* p = priv_get<zr_priv>(link)) return p;
    return priv_get<RWZRTCP_priv>(link);
}

void ZR_start(dtu_link* link) { zr_start<zr_priv>(link); }

void ZR_stop(dtu_link* link) { priv_release(link); }

int ZR_state(dtu_link* link)
{
    const zr_priv* p = zrtcp_priv(link);
    if (p && (p->state == ZR_HEART_WAIT || p->state == ZR_REGISTERED)) return PROTO_REG;
    return PROTO_UNREG;
}

int ZRTCP_heartbeat(void* ctx, dtu_link* link)
{
    zr_priv* p = zrtcp_priv(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if (p->state == ZR_STOPPED) return 0;

    int len = 0;
    if (p->state == ZR_UNREG) {
        zrtcp_build_reg(link, frame_buf);
        len = ZRTCP_REG_LEN;
        logmsg(6, "(%d)Reg\r\n", link->link_no);
    } else if (p->state == ZR_HEART_WAIT) {
        zrtcp_flush_held(ctx, link, p);
        if (proto_heartbeat_due(link, p->last_send)) {
            frame_buf[0] = ZRTCP_HEART;
            len = 1;
            logmsg(7, "%s, %d (%d)Heart\r\n", __func__, __LINE__, link->link_no);
        }
    }
    if (len == 0) return 1;
    // On failure neither state nor last_send changes, so the next tick tries the same frame again.
    if (dtu_net_send(link, frame_buf, len) < 0) return 0;
    p->last_send = proto_now();
    if (p->state == ZR_UNREG) p->state = ZR_HEART_WAIT;
    return 1;
}

int ZRTCP_serial_recv(void* /*ctx*/, dtu_link* link, const uint8_t* data, int len)
{
    zr_priv* p = zrtcp_priv(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    // Returning 0 means nothing was taken; a record that was sent returns its own length, not the
    // stuffed one.
    if (p->state != ZR_HEART_WAIT || len <= 0) return 0;
    int n;
    if (link->no_escape) {
        n = len <= DTU_FRAME_BUF ? len : -1;
        if (n > 0) std::memcpy(frame_buf, data, static_cast<size_t>(len));
    } else {
        n = zrtcp_stuff(data, len, frame_buf, DTU_FRAME_BUF);
    }
    if (n < 0) {
        logmsg(3, "(%d)recv[%d]byte but buff[%d]byte\r\n", link->link_no, len, DTU_FRAME_BUF);
        return 0;
    }
    if (dtu_net_send(link, frame_buf, n) < 0) return 0;
    // Data counts as a sign of life and puts off the next heartbeat by a full interval.
    p->last_send = proto_now();
    return len;
}

int ZRTCP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    zr_priv* p = zrtcp_priv(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if (p->state != ZR_HEART_WAIT || len <= 0 || !data) return 0;
    if (link->no_escape) {
        dtu_serial_send(ctx, link, data, len);
        return 0;
    }
    serial_sink sink{ctx, link};
    zrtcp_unstuff(p, data, len, frame_buf, DTU_FRAME_BUF, to_serial, &sink);
    return 0;
}

const dtu_proto_ops ZRTCP_ops = {
    ZR_state, ZRTCP_heartbeat, ZR_start, ZR_stop, ZRTCP_net_recv, nullptr, nullptr, ZRTCP_serial_recv,
};
