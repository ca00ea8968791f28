// IEC 101/104 converter: the link-layer answers of both sides and the four
// operations of the link protocol, with the per-link reassembly of frames
// that the serial chunks or the TCP reads cut apart.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <sys/time.h>

#include "common/platform/clock.h"
#include "common/platform/log.h"
#include "core/link.h"
#include "core/serial.h"
#include "protocols/conv101.h"
#include "protocols/proto_common.h"

namespace {

// Private record of a converter link.  After the owner tag the head has
// the layout of the plain protocol's record; then the connection's sequence
// counters while another connection is served, the time of its first I-format
// APDU not yet acknowledged, and the start of a frame that the last serial
// record or network read ended inside.
struct conv101_priv : priv_head {
    int state = 0;
    struct timeval last_send{};
    uint32_t send_seq = 0, recv_seq = 0, told_seq = 0;
    uint32_t unacked_since = 0;  // ms of the monotonic clock
    uint16_t ser_len = 0;  // octets in ser (carried start + the chunk being scanned)
    uint16_t net_len = 0;
    std::array<uint8_t, CONV101_FT12_MAX - 1 + DTU_SERIAL_RXBUF> ser{};
    std::array<uint8_t, CONV101_APDU_MAX - 1 + DTU_NET_RXBUF> net{};
};

conv101_priv* priv_of(dtu_link* link) { return priv_get<conv101_priv>(link); }

// The connection whose counters are in CONV101_send_seq/recv_seq/told_seq.
// Serving another one puts them back into its record and takes the other's.
dtu_link* served = nullptr;

void serve(dtu_link* link, conv101_priv* p)
{
    if (served == link) return;
    if (served) {
        if (conv101_priv* q = priv_of(served)) {
            q->send_seq = CONV101_send_seq;
            q->recv_seq = CONV101_recv_seq;
            q->told_seq = CONV101_told_seq;
        }
    }
    CONV101_send_seq = p->send_seq;
    CONV101_recv_seq = p->recv_seq;
    CONV101_told_seq = p->told_seq;
    served = link;
}

// Serves the link's counters for the length of one operation.
conv101_priv* enter(dtu_link* link)
{
    conv101_priv* p = priv_of(link);
    if (p) serve(link, p);
    return p;
}

uint32_t unacked() { return CONV101_recv_seq - CONV101_told_seq; }

// One more I-format APDU received: acknowledged at once after w of them, the
// first of a run starting the t2 timer.
void count_received(dtu_link* link)
{
    ++CONV101_recv_seq;
    conv101_priv* p = priv_of(link);
    if (!p) return;
    if (unacked() == 1) p->unacked_since = clock_now_ms();
    if (unacked() >= CONV101_W) CONV101_send_s(link);
}

void handle_apdu(void* arg, dtu_link* link, const uint8_t* f)
{
    const uint8_t o2 = f[2];
    const uint8_t o4 = f[4];
    if ((o2 & 0x03) == 0x03) {
        CONV101_handle_u(f, arg, link);
    } else if ((o2 & 0x01) && !(o4 & 0x01)) {
        CONV101_send_fixed(arg, link, 0, 0, 0);
    } else if (!(o2 & 0x01) && !(o4 & 0x01)) {
        CONV101_dispatch104(f, arg, link);
        count_received(link);
    }
}

// Handles every complete APDU of data; returns the offset of an APDU whose
// rest is still to come (len when there is none).
int scan_net(void* arg, dtu_link* link, const uint8_t* data, int len)
{
    int p = 0;
    while (p < len) {
        int start = 0, cut = -1;
        uint16_t k = CONV101_find_apdu(data + p, len - p, &start, &cut);
        if (k == 0) return cut >= 0 ? p + cut : len;
        handle_apdu(arg, link, data + p + start);
        p += k;
    }
    return len;
}

// First position at or after `from` where a frame starts that the end of the
// data cuts; len when there is none.
int serial_cut(const uint8_t* d, int len, int from)
{
    const int addlen = CONV101_params.addlen;
    for (int i = from; i < len; ++i) {
        const int rem = len - i;
        if (d[i] == 0x10 && rem < addlen + 4) return i;
        if (d[i] != 0x68) continue;
        if (rem == 1 || rem == 2) return i;
        if (d[i + 1] != d[i + 2]) continue;
        if (rem == 3) return i;
        if (d[i + 3] == 0x68 && rem < d[i + 1] + 6) return i;
    }
    return len;
}

// One serial record (or a carried start plus the record): fixed frames
// first, then variable frames, each pass over all of it.  Returns the offset
// of a frame cut by the end of the data (len when there is none).
int scan_serial(void* arg, dtu_link* link, const uint8_t* data, int len)
{
    const int addlen = CONV101_params.addlen;
    int end = 0;
    for (int p = 0, r = len; r > 0;) {
        int start = 0;
        uint16_t k = CONV101_find_fixed(data + p, len - p, &start);
        if (k == 0) break;
        const int f = p + start;
        uint8_t sum = ft12_sum(data + f + 1, static_cast<uint16_t>(addlen + 1));
        if (sum == data[f + addlen + 2])
            CONV101_link_ctrl(data[f + 1], arg, link);
        else
            logmsg(6, "crc err (%02x)-(%02x)", sum, data[f + addlen + 2]);
        r -= k;
        p += k;
        end = std::max(end, p);
    }
    for (int p = 0, r = len; r > 0;) {
        int start = 0;
        uint16_t k = CONV101_find_variable(data + p, len - p, &start);
        if (k == 0) break;
        const int f = p + start;
        const uint8_t l = data[f + 1];
        uint8_t sum = ft12_sum(data + f + 4, l);
        if (sum == data[f + 4 + l])
            CONV101_dispatch101(data + f, arg, link);
        else
            logmsg(6, "crc err (%02x)-(%02x)", sum, data[f + 4 + l]);
        r -= k;
        p += k;
        end = std::max(end, p);
    }
    return serial_cut(data, len, end);
}

using scan_fn = int (*)(void*, dtu_link*, const uint8_t*, int);

// Appends data to a link's buffer piece by piece, scans what is there and
// keeps only the start of a cut frame (at most one frame less one octet).
template <size_t N>
void feed(std::array<uint8_t, N>& buf, uint16_t& used, size_t keep_max, scan_fn scan, void* arg,
          dtu_link* link, const uint8_t* data, int len)
{
    size_t off = 0;
    const size_t total = static_cast<size_t>(len);
    while (off < total) {
        const size_t k = std::min(N - used, total - off);
        std::memcpy(buf.data() + used, data + off, k);
        used = static_cast<uint16_t>(used + k);
        off += k;
        const int n = used;
        int cut = scan(arg, link, buf.data(), n);
        size_t keep = static_cast<size_t>(n - cut);
        if (keep > keep_max) keep = 0;
        std::memmove(buf.data(), buf.data() + (n - keep), keep);
        used = static_cast<uint16_t>(keep);
    }
}

}  // namespace

void CONV101_link_ctrl(uint8_t control, void* arg, dtu_link* link)
{
    const bool prm = control & 0x40;
    const int fc = control & 0x0F;
    if (prm) {
        if (fc == 0) {
            CONV101_send_fixed(arg, link, 0, 0, 0);
            CONV101_send_u(link, 0, 1);
        } else if (fc == 2) {
            // Test function of link: a balanced station that gets no answer
            // declares its link failed and resets it.
            CONV101_send_fixed(arg, link, 0, 0, 0);
        } else if (fc == 9) {
            CONV101_send_fixed(arg, link, 0, 11, 0);
        }
    } else {
        if (fc == 0)
            CONV101_send_s(link);
        else if (fc == 11)
            CONV101_send_fixed(arg, link, 1, 0, 0);
    }
}

// Every activation is confirmed at once, as a 104 master waits for the
// confirmation no longer than its t1 before it closes the connection.  The
// data transfer itself is never stopped: I-format data crosses whatever U
// frames were exchanged.
void CONV101_handle_u(const uint8_t* apdu, void* arg, dtu_link* link)
{
    const uint8_t o2 = apdu[2];
    if (((o2 >> 2) & 3) == 1) {
        CONV101_send_u(link, 0, 2);
        // The station's link is polled; its acknowledgement of the reset
        // brings an S-format APDU.
        CONV101_send_fixed(arg, link, 1, 9, 0);
    } else if (((o2 >> 2) & 3) == 2) {
        return;
    } else if (((o2 >> 4) & 3) == 1) {
        CONV101_send_u(link, 1, 2);
    } else if (((o2 >> 4) & 3) == 2) {
        return;
    } else if (((o2 >> 6) & 3) == 1) {
        CONV101_send_u(link, 2, 2);
    }
}

// t2: the I-format APDUs received and not yet acknowledged get an S-format
// APDU once the first of them is t2 old.  While any wait, the loop is asked
// to come back within a second.
int CONV101_heartbeat(void*, dtu_link* link)
{
    conv101_priv* p = enter(link);
    if (!p || unacked() == 0) return 0;
    if (clock_now_ms() - p->unacked_since >= static_cast<uint32_t>(CONV101_T2_MS)) CONV101_send_s(link);
    return unacked() != 0;
}

void CONV101_start(dtu_link* link)
{
    conv101_priv* p = proto_start_record<conv101_priv>(link, proto_start_log::converter);
    if (!p) return;
    p->state = 1;
    if (CONV101_params.reload) {
        CONV101_load_params();
        CONV101_params.reload = 0;
    }
    // A new connection counts from 0; the others keep their counters.
    p->send_seq = p->recv_seq = p->told_seq = 0;
    p->unacked_since = 0;
    if (served == link) served = nullptr;
    serve(link, p);
}

void CONV101_stop(dtu_link* link)
{
    if (served == link) served = nullptr;
    if (!priv_of(link)) return;
    priv_release(link);
}

int CONV101_net_recv(void* arg, dtu_link* link, const uint8_t* data, int len)
{
    if (!data || len <= 0) return 0;
    conv101_priv* p = enter(link);
    if (!p) {
        scan_net(arg, link, data, len);
        return 0;
    }
    feed(p->net, p->net_len, CONV101_APDU_MAX - 1, scan_net, arg, link, data, len);
    return 0;
}

int CONV101_serial_recv(void* arg, dtu_link* link, const uint8_t* data, int len)
{
    if (!data || len <= 0) return len;
    conv101_priv* p = enter(link);
    if (!p) {
        scan_serial(arg, link, data, len);
        return len;
    }
    feed(p->ser, p->ser_len, CONV101_FT12_MAX - 1, scan_serial, arg, link, data, len);
    return len;
}

const dtu_proto_ops CONV101_ops = {
    nullptr,              // state: a converter link never counts as unregistered
    CONV101_heartbeat,    // the t2 acknowledgement
    CONV101_start,
    CONV101_stop,
    CONV101_net_recv,
    nullptr,
    nullptr,
    CONV101_serial_recv,
};
