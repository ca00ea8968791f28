// ZRUDP: registers with the 22-byte '{' frame, which also serves as the
// heartbeat; every registration and heartbeat must be acknowledged (0x81)
// within 10 s, else the link is reset.  Start, stop and state are ZRTCP's.
#include "protocols/zrudp.h"

#include "common/platform/log.h"
#include "core/serial.h"

// Moves one link between registration, waiting and data by the state in its private record. A tick
// that sends the frame takes ZR_UNREG to ZR_REG_WAIT and ZR_REGISTERED to ZR_HEART_WAIT, and the
// centre's acknowledgement takes either wait to ZR_REGISTERED. Data pass in both directions only
// in ZR_HEART_WAIT and ZR_REGISTERED. Ticks and serial data stamp the same last_send, which times
// both the heartbeat interval and the acknowledgement wait.
int ZRUDP_heartbeat(void* /*ctx*/, dtu_link* link)
{
    zr_priv* p = priv_get<zr_priv>(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    switch (p->state) {
    case ZR_STOPPED:
        return 0;
    case ZR_UNREG:
        break;
    case ZR_REG_WAIT:
    case ZR_HEART_WAIT:
        if (proto_ack_timed_out(p->last_send)) {
            logmsg(4, "(%d)TIMEOUT\r\n", link->link_no);
            dtu_link_reset(link);
        }
        return 1;
    case ZR_REGISTERED:
        if (!proto_heartbeat_due(link, p->last_send)) return 1;
        break;
    default:
        return 1;
    }
    zrf_build_reg(link, false, frame_buf);
    // A failed send leaves state and last_send untouched, so a link in ZR_UNREG tries again on its
    // next tick.
    if (dtu_net_send(link, frame_buf, ZRF_REG_LEN) < 0) return 0;
    p->last_send = proto_now();
    if (p->state == ZR_UNREG) {
        p->state = ZR_REG_WAIT;
        logmsg(6, "(%d)Reg\r\n", link->link_no);
    } else {
        p->state = ZR_HEART_WAIT;
        logmsg(7, "%s, %d (%d)Heart\r\n", __func__, __LINE__, link->link_no);
    }
    return 1;
}

// Takes each call as one whole frame and keeps nothing for the next. Length, mark and id are
// checked before the type is acted on, so a rejected datagram changes no state.
int ZRUDP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    zr_priv* p = priv_get<zr_priv>(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    // The checks below read bytes 0 to 14.
    if (!data || len < ZRF_ID_OFF + ZRF_ID_LEN) {
        logmsg(3, "(%d)Wrong pkt len %d\r\n", link->link_no, len);
        return 0;
    }
    int field = zrf_be16(data + 2);
    // The field may be below len but not above it: 17 bytes with a field of 19 are dropped, which
    // keeps data + field inside the datagram.
    if (data[0] != ZRF_MARK || len < field) {
        logmsg(3, "(%d)Wrong pkt [%x, %x, %x]\r\n", link->link_no, data[0], len, field);
        return 0;
    }
    if (!zrf_id_matches(link, data)) return 0;

    switch (data[1]) {
    case ZRF_UNREG:
        // ZR_STOPPED makes later ticks return 0 instead of registering again.
        p->state = ZR_STOPPED;
        logmsg(6, "(%d)UnReg\r\n", link->link_no);
        dtu_link_reset(link);
        break;
    // Of an 18-byte datagram, a field of 16 passes on the last 2 bytes.
    case ZRF_DOWN:
        // The data start where the length field says, whatever it says.
        if ((p->state == ZR_HEART_WAIT || p->state == ZR_REGISTERED) && len > field)
            dtu_serial_send(ctx, link, data + field, len - field);
        break;
    case ZRF_ACK:
        // In other states an acknowledgement changes nothing, so a duplicate is ignored.
        if (p->state == ZR_REG_WAIT) {
            p->state = ZR_REGISTERED;
            logmsg(6, "(%d)Reg Success\r\n", link->link_no);
            dtu_write_status();
        } else if (p->state == ZR_HEART_WAIT) {
            p->state = ZR_REGISTERED;
            logmsg(7, "%s, %d (%d)Heart Success\r\n", __func__, __LINE__, link->link_no);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Returns the count of serial bytes taken, without the header, or 0 when nothing was sent.
int ZRUDP_serial_recv(void* /*ctx*/, dtu_link* link, const uint8_t* data, int len)
{
    zr_priv* p = priv_get<zr_priv>(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    if ((p->state != ZR_HEART_WAIT && p->state != ZR_REGISTERED) || len <= 0) return 0;
    // An oversized chunk is refused whole, not split, because header and data must fit frame_buf
    // together.
    if (len > ZRF_MAX_CHUNK) {
        logmsg(3, "(%d)recv[%d]byte but buff[%d]byte\r\n", link->link_no, len + ZRF_HEAD, DTU_FRAME_BUF);
        return 0;
    }
    int n = zrf_build_udp_data(link, data, len, frame_buf);
    if (dtu_net_send(link, frame_buf, n) < 0) return 0;
    // Data also restarts the acknowledgement wait and postpones the heartbeat.
    p->last_send = proto_now();
    return len;
}

const dtu_proto_ops ZRUDP_ops = {
    ZR_state, ZRUDP_heartbeat, ZR_start, ZR_stop, ZRUDP_net_recv, nullptr, nullptr, ZRUDP_serial_recv,
};
