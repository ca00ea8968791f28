// HP: the ZRUDP frames with the local port in the registration, over TCP or
// UDP.  A registration or heartbeat not acknowledged within 10 s is sent
// again; the third timeout in a row resets the link.
#include "protocols/hp.h"

#include <algorithm>
#include <cstring>

#include "common/platform/log.h"
#include "core/serial.h"

namespace {

bool over_tcp(const dtu_link* link) { return link->trans && link->trans->is_tcp; }

void stamp_now(HP_priv* p)
{
    p->last_send = proto_now();
    p->stamp_zeroed = false;
}

void stamp_zero(HP_priv* p)
{
    p->last_send = {};
    p->stamp_zeroed = true;
}

bool ack_timed_out(const HP_priv* p) { return p->stamp_zeroed || proto_ack_timed_out(p->last_send); }
bool heartbeat_due(const dtu_link* link, const HP_priv* p)
{
    return p->stamp_zeroed || proto_heartbeat_due(link, p->last_send);
}

bool HP_send_reg(dtu_link* link, HP_priv* p)
{
    zrf_build_reg(link, true, frame_buf);
    if (dtu_net_send(link, frame_buf, ZRF_REG_LEN) < 0) return false;
    stamp_now(p);
    return true;
}

// One frame from the centre that passed its framing checks; data/n is its
// payload.  Frames carry the device id in bytes 4-14.
void handle_frame(void* ctx, dtu_link* link, HP_priv* p, const uint8_t* frame, const uint8_t* data, int n)
{
    if (!zrf_id_matches(link, frame)) return;
    switch (frame[1]) {
    case ZRF_UNREG:
        dtu_link_reset(link);
        break;
    case ZRF_REREG:
        p->state = HP_UNREG;
        logmsg(6, "(%d)UnReg\r\n", link->link_no);
        dtu_write_status();
        break;
    case ZRF_ACK:
        if (p->state == HP_REG_WAIT) {
            p->state = HP_REGISTERED;
            logmsg(6, "(%d)Reg Success\r\n", link->link_no);
            dtu_write_status();
            p->retries = 0;
        } else if (p->state == HP_HEART_WAIT) {
            p->state = HP_REGISTERED;
            logmsg(7, "%s, %d (%d)Heart Success\r\n", "HP_net_recv", __LINE__, link->link_no);
            p->retries = 0;
        }
        break;
    case ZRF_DOWN:
        if (p->state != HP_HEART_WAIT && p->state != HP_REGISTERED) break;
        if (n > 0) dtu_serial_send(ctx, link, data, n);
        if (over_tcp(link) && p->state == HP_REGISTERED) stamp_now(p);
        break;
    default:
        break;
    }
}

void rx_drop(HP_priv* p, int n)
{
    n = std::min(n, p->rx_len);
    std::memmove(p->rx.data(), p->rx.data() + n, static_cast<size_t>(p->rx_len - n));
    p->rx_len -= n;
}

// After a bad frame: drop its first byte and everything up to the next '{'.
void rx_resync(HP_priv* p)
{
    const uint8_t* begin = p->rx.data();
    const uint8_t* next = std::find(begin + 1, begin + p->rx_len, static_cast<uint8_t>(ZRF_MARK));
    rx_drop(p, static_cast<int>(next - begin));
}

// Cuts the frames out of the link's TCP byte stream by their length field;
// a frame split over reads waits for its rest, frames joined in one read are
// taken one by one.
void tcp_frames(void* ctx, dtu_link* link, HP_priv* p)
{
    const int cap = static_cast<int>(p->rx.size());
    while (p->rx_len > 0 && link->fd >= 0) {
        uint8_t* f = p->rx.data();
        if (f[0] != ZRF_MARK) {
            logmsg(3, "(%d)Wrong pkt [%x, %x, %x, %x]\r\n", link->link_no, 0, p->rx_len, f[0], 0);
            rx_resync(p);
            continue;
        }
        if (p->rx_len < 4) return;
        int field = static_cast<int16_t>(zrf_be16(f + 2));
        if (field < ZRF_HEAD) {
            logmsg(3, "(%d)Wrong pkt len %d\r\n", link->link_no, field);
            rx_resync(p);
            continue;
        }
        if (field > cap) {
            // Longer than any frame the centre may send: out of step.
            logmsg(3, "(%d)Wrong pkt [%x, %x, %x, %x]\r\n", link->link_no, field, p->rx_len, f[0], 0);
            rx_resync(p);
            continue;
        }
        if (p->rx_len < field) return;
        if (f[field - 1] != ZRF_MARK) {
            logmsg(3, "(%d)Wrong pkt [%x, %x, %x, %x]\r\n", link->link_no, field, p->rx_len, f[0], f[field - 1]);
            rx_resync(p);
            continue;
        }
        handle_frame(ctx, link, p, f, f + 15, field - ZRF_HEAD);
        rx_drop(p, field);
    }
    if (link->fd < 0) p->rx_len = 0;  // reset while reading: the stream is gone
}

}  // namespace

void HP_start(dtu_link* link)
{
    proto_start_registering<HP_priv>(link, HP_UNREG, HP_heartbeat);
}

void HP_stop(dtu_link* link) { priv_release(link); }

int HP_state(dtu_link* link)
{
    const HP_priv* p = priv_get<HP_priv>(link);
    if (p && (p->state == HP_HEART_WAIT || p->state == HP_REGISTERED)) return PROTO_REG;
    return PROTO_UNREG;
}

int HP_heartbeat(void* /*ctx*/, dtu_link* link)
{
    HP_priv* p = priv_get<HP_priv>(link);
    if (!p) {
        logmsg(3, "(%d)heart pri null\r\n", link->link_no);
        return 0;
    }
    switch (p->state) {
    case HP_STOPPED:
        return 0;
    case HP_UNREG:
        if (HP_send_reg(link, p)) {
            p->state = HP_REG_WAIT;
            logmsg(6, "(%d)Reg\r\n", link->link_no);
        } else {
            logmsg(6, "(%d)Reg send err\r\n", link->link_no);
        }
        break;
    case HP_REG_WAIT:
        if (!ack_timed_out(p)) break;
        ++p->retries;
        logmsg(4, "(%d)Reg TIMEOUT %d\r\n", link->link_no, p->retries);
        if (p->retries < HP_MAX_RETRIES) {
            p->state = HP_UNREG;
            stamp_zero(p);
        } else {
            dtu_link_reset(link);
        }
        break;
    case HP_HEART_WAIT:
        if (!ack_timed_out(p)) break;
        ++p->retries;
        logmsg(4, "(%d)Heart TIMEOUT %d\r\n", link->link_no, p->retries);
        if (p->retries < HP_MAX_RETRIES) {
            p->state = HP_REGISTERED;
            stamp_zero(p);
        } else {
            dtu_link_reset(link);
        }
        break;
    case HP_REGISTERED:
        if (!heartbeat_due(link, p)) break;
        if (HP_send_reg(link, p))
            logmsg(7, "%s, %d (%d)Heart\r\n", __func__, __LINE__, link->link_no);
        else
            logmsg(7, "%s, %d (%d)Heart send err\r\n", __func__, __LINE__, link->link_no);
        // A heartbeat that did not go out waits for its acknowledgement like
        // one that did, and times out.
        p->state = HP_HEART_WAIT;
        break;
    default:
        break;
    }
    return 1;
}

int HP_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    HP_priv* p = priv_get<HP_priv>(link);
    if (!p) {
        logmsg(3, "(%d)netrecv pri null\r\n", link->link_no);
        return 0;
    }
    if (!data || len <= 0) return 0;
    if (over_tcp(link)) {
        const int cap = static_cast<int>(p->rx.size());
        while (len > 0 && link->fd >= 0) {
            int n = std::min(len, cap - p->rx_len);
            std::memcpy(p->rx.data() + p->rx_len, data, static_cast<size_t>(n));
            p->rx_len += n;
            data += n;
            len -= n;
            tcp_frames(ctx, link, p);
        }
        return 0;
    }
    if (len < ZRF_HEAD) {
        logmsg(3, "(%d)Wrong pkt len %d\r\n", link->link_no, len);
        return 0;
    }
    // Over UDP the length field plays no part: '{' at 0 and 15 frame it.
    int field = static_cast<int16_t>(zrf_be16(data + 2));
    if (data[0] != ZRF_MARK || data[15] != ZRF_MARK) {
        logmsg(3, "(%d)Wrong pkt [%x, %x, %x, %x]\r\n", link->link_no, field, len, data[0], data[15]);
        return 0;
    }
    handle_frame(ctx, link, p, data, data + ZRF_HEAD, len - ZRF_HEAD);
    return 0;
}

int HP_serial_recv(void* /*ctx*/, dtu_link* link, const uint8_t* data, int len)
{
    HP_priv* p = priv_get<HP_priv>(link);
    if (!p || (p->state != HP_HEART_WAIT && p->state != HP_REGISTERED) || !data || len <= 0) return 0;
    const bool tcp = over_tcp(link);
    int sent = 0;
    while (sent < len) {
        int n = std::min(len - sent, static_cast<int>(ZRF_MAX_CHUNK));
        int flen = tcp ? zrf_build_tcp_data(link, data + sent, n, frame_buf)
                       : zrf_build_udp_data(link, data + sent, n, frame_buf);
        if (dtu_net_send(link, frame_buf, flen) < 0) break;
        sent += n;
    }
    if (tcp && p->state == HP_REGISTERED) stamp_now(p);
    return sent;
}

const dtu_proto_ops HP_ops = {
    HP_state, HP_heartbeat, HP_start, HP_stop, HP_net_recv, nullptr, nullptr, HP_serial_recv,
};
