// Modbus TCP to Modbus RTU gateway.
//
// All gateway clients of an instance share one queue: the serial bus can
// carry only one outstanding request, so the head request is written to the
// serial ports and every other request waits behind it.  A request remembers
// its own MBAP header; its reply goes back to the client that asked, under
// the transaction id that client used, even when the client pipelines.
#include "protocols/mbgw.h"

#include "common/platform/clock.h"
#include "common/platform/dlist.h"
#include "common/platform/log.h"
#include "core/instance.h"
#include "core/link.h"
#include "core/serial.h"
#include "protocols/proto_common.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// One queued request; its RTU frame (unit id, PDU, CRC low byte first)
// follows the record in the same allocation.
struct mbgw_req {
    uint32_t seq;
    dlist_node node;
    struct timeval queued;
    struct timeval sent;  // zero until written to the serial ports
    int link_no;
    uint16_t tid;         // MBAP transaction id of the request
    uint16_t pid;         // MBAP protocol id of the request
    int len;              // bytes of the RTU frame

    uint8_t* rtu() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* rtu() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// Private record of one gateway link: the client's byte stream, kept until
// it holds a whole request (TCP may split a request or join several).
struct MBGW_priv : priv_head {
    int have = 0;
    std::array<uint8_t, MBGW_MAX_ADU> buf;
};

dlist_node& queue() { return dtu_self().mbgw_queue; }

// Byte count of the reply to a read request (functions 1-4) of the request's
// quantity: bits packed eight to a byte, or two bytes a register.
int quantity_count(const uint8_t* q)
{
    const int qty = q[4] << 8 | q[5];
    return q[1] <= 2 ? (qty + 7) / 8 : qty * 2;
}

mbgw_req* queue_head()
{
    return DLIST_ITEM(queue().next, mbgw_req, node);
}

void free_req(mbgw_req* r)
{
    dlist_del(&r->node);
    std::free(r);
}

// Expires old requests and puts the head on the bus when it is not there yet.
void mbgw_pump(void* ctx, dtu_link* link)
{
    struct timeval now;
    clock_now(&now);

    dlist_for_each_safe(pos, tmp, &queue()) {
        mbgw_req* r = DLIST_ITEM(pos, mbgw_req, node);
        if (tv_diff_ms(now, r->queued) > MBGW_QUEUE_AGE_MS) {
            logmsg(6, "UnDeal timeout %d", static_cast<int>(r->seq));
            free_req(r);
        }
    }
    if (dlist_empty(&queue())) {
        logmsg(6, "list empty");
        return;
    }
    mbgw_req* head = queue_head();
    if (!tv_is_zero(head->sent) && tv_diff_ms(now, head->sent) > MBGW_ANSWER_WAIT_MS) {
        logmsg(6, "First pkt timeout %d", static_cast<int>(head->seq));
        free_req(head);
        if (dlist_empty(&queue())) {
            logmsg(6, "list empty");
            return;
        }
        head = queue_head();
    }
    if (tv_is_zero(head->sent)) {
        logmsg(6, "Send serial %d", static_cast<int>(head->seq));
        dtu_serial_send(ctx, link, head->rtu(), head->len);
        head->sent = now;
    }
}

// Queues one whole MBAP request (header and unit id + PDU) as an RTU frame.
void queue_request(void* ctx, dtu_link* link, const uint8_t* adu, int adu_len)
{
    const int pdu_len = adu_len - MBGW_MBAP_HDR;  // unit id + PDU
    const int n = pdu_len + 2;
    auto* r = static_cast<mbgw_req*>(std::malloc(sizeof(mbgw_req) + n));
    if (!r) {
        logmsg(4, "(%d)alloc err\r\n", link->link_no);
        return;
    }
    r->seq = dtu_self().mbgw_seq++;
    clock_now(&r->queued);
    r->sent = {0, 0};
    r->link_no = link->link_no;
    r->tid = static_cast<uint16_t>(adu[0] << 8 | adu[1]);
    r->pid = static_cast<uint16_t>(adu[2] << 8 | adu[3]);
    r->len = n;
    std::memcpy(r->rtu(), adu + MBGW_MBAP_HDR, pdu_len);
    const uint16_t crc = modbus_crc16(r->rtu(), pdu_len);
    r->rtu()[pdu_len] = static_cast<uint8_t>(crc & 0xFF);
    r->rtu()[pdu_len + 1] = static_cast<uint8_t>(crc >> 8);

    dlist_add_tail(&r->node, &queue());
    logmsg(6, "Recv net %d", static_cast<int>(r->seq));
    mbgw_pump(ctx, link);
}

// Cuts every whole request out of the link's stream buffer.
void take_requests(void* ctx, dtu_link* link, MBGW_priv* p)
{
    int off = 0;
    while (p->have - off >= MBGW_MBAP_HDR) {
        const uint8_t* adu = p->buf.data() + off;
        const int mbap_len = adu[4] << 8 | adu[5];
        const int want = mbap_len + MBGW_MBAP_HDR;
        if (mbap_len < 2 || want > MBGW_MAX_ADU) {
            // No unit id and function code, or larger than a link read: the
            // stream cannot be framed any more, so what is buffered goes.
            logmsg(4, "(%d)net bad length %d\r\n", link->link_no, mbap_len);
            p->have = 0;
            return;
        }
        if (p->have - off < want) {
            logmsg(4, "(%d)net want %d but %d\r\n", link->link_no, want, p->have - off);
            break;
        }
        queue_request(ctx, link, adu, want);
        off += want;
    }
    if (off > 0) {
        std::memmove(p->buf.data(), p->buf.data() + off, p->have - off);
        p->have -= off;
    }
}

// Why a reply does not answer the request, or nothing when it does: same
// unit, and either its function with the byte count the quantity asks for,
// or its exception reply.
enum class misfit { none, id, count };
misfit reply_misfit(const mbgw_req* req, const uint8_t* f, int w)
{
    const uint8_t* q = req->rtu();
    const uint8_t unit = q[0], fc = q[1];
    if (f[0] == unit && (f[1] & 0x80) && (f[1] & 0x7F) == fc && w == 5) return misfit::none;
    if (f[0] != unit || f[1] != fc) return misfit::id;
    if (fc >= 1 && fc <= 4 && req->len >= 8 && f[2] != quantity_count(q)) return misfit::count;
    return misfit::none;
}

bool reply_fits(dtu_link* link, mbgw_req* req, const uint8_t* f, int w)
{
    const uint8_t* q = req->rtu();
    switch (reply_misfit(req, f, w)) {
    case misfit::id:
        logmsg(4, "(%d)id want %d/%d but %d/%d\r\n", link->link_no, q[0], q[1], f[0], f[1]);
        return false;
    case misfit::count:
        logmsg(4, "(%d)count want %d but %d\r\n", link->link_no, quantity_count(q), f[2]);
        return false;
    case misfit::none:
        break;
    }
    return true;
}

}  // namespace

int rtu_reply_len(const uint8_t* frame, int remaining)
{
    // Too short to say: report the smallest frame so the caller waits no more.
    if (remaining < 2) return 4;
    const uint8_t fc = frame[1];
    switch (fc) {
    case 5:
    case 6:
    case 15:
        return 8;
    case 1:
    case 2:
    case 3:
    case 4:
        return remaining < 3 ? 5 : frame[2] + 5;
    default:
        break;
    }
    if (fc & 0x80) return 5;
    return remaining;
}

bool mbgw_reply_whole(const dtu_instance& in, const uint8_t* data, int len)
{
    if (dlist_empty(&in.mbgw_queue) || len < 4) return false;
    const mbgw_req* head = DLIST_ITEM(in.mbgw_queue.next, mbgw_req, node);
    if (tv_is_zero(head->sent)) return false;
    switch (data[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15:
        break;
    default:
        return false;  // no length known in advance: the silence decides
    }
    const int w = rtu_reply_len(data, len);
    if (len < w || reply_misfit(head, data, w) != misfit::none) return false;
    return modbus_crc16(data, w - 2) == static_cast<uint16_t>(data[w - 2] | data[w - 1] << 8);
}

int mbgw_queue_len()
{
    int n = 0;
    for (const dlist_node* p = queue().next; p != &queue(); p = p->next) ++n;
    return n;
}

void mbgw_queue_free(dtu_instance& in)
{
    dlist_for_each_safe(pos, tmp, &in.mbgw_queue) free_req(DLIST_ITEM(pos, mbgw_req, node));
}

void MBGW_start(dtu_link* link)
{
    // Reuses the link's record when it is ours, else makes a fresh one.
    proto_start_record<MBGW_priv>(link);
}

void MBGW_stop(dtu_link* link)
{
    priv_release(link);
    dlist_for_each_safe(pos, tmp, &queue()) {
        mbgw_req* r = DLIST_ITEM(pos, mbgw_req, node);
        if (r->link_no == link->link_no) free_req(r);
    }
}

int MBGW_heartbeat(void* ctx, dtu_link* link)
{
    if (dlist_empty(&queue())) return 0;
    mbgw_pump(ctx, link);
    return 1;
}

int MBGW_net_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    MBGW_priv* p = priv_get<MBGW_priv>(link);
    if (!p) {
        logmsg(3, "(%d)netrecv pri null\r\n", link->link_no);
        return 0;
    }
    if (!data || len <= 0) return 0;
    logmsg(6, "(%d)n->s (%d)", link->link_no, len);
    DUMP_BUFFER(len, data);

    while (len > 0) {
        const int n = std::min(len, static_cast<int>(p->buf.size()) - p->have);
        std::memcpy(p->buf.data() + p->have, data, n);
        p->have += n;
        data += n;
        len -= n;
        take_requests(ctx, link, p);
    }
    return 0;
}

int MBGW_serial_recv(void* ctx, dtu_link* link, const uint8_t* data, int len)
{
    if (!priv_get<MBGW_priv>(link)) {
        logmsg(3, "(%d)serialrecv pri null\r\n", link->link_no);
        return len;
    }
    if (!data || len <= 0) return 0;
    if (dlist_empty(&queue())) {
        logmsg(4, "(%d)No conn req\r\n", link->link_no);
        return len;
    }
    mbgw_req* head = queue_head();
    if (head->link_no != link->link_no) {
        logmsg(4, "(%d)Conn send is %d but this is %d (%d)\r\n", link->link_no, head->link_no, link->link_no,
               static_cast<int>(head->seq));
        return len;
    }
    if (tv_is_zero(head->sent)) {
        // The head is not on the bus yet (its predecessor's client went away
        // and the next tick sends it): this is a late reply to a request that
        // is gone, and handing it over would give this client another
        // request's data.
        logmsg(4, "(%d)req %d not sent yet\r\n", link->link_no, static_cast<int>(head->seq));
        return len;
    }

    int pos = 0;
    while (pos < len) {
        const uint8_t* f = data + pos;
        const int rem = len - pos;
        const int w = rtu_reply_len(f, rem);
        logmsg(6, "(%d)s->n (%d/%d)", link->link_no, w, rem);
        DUMP_BUFFER(std::min(w, rem), f);
        // A reply has at least unit id, function code and CRC.
        if (rem < w || rem < 4) {
            logmsg(4, "(%d)want len %d, but %d\r\n", link->link_no, w, rem);
            return len;
        }
        const uint16_t crc = static_cast<uint16_t>(f[w - 2] | f[w - 1] << 8);
        const uint16_t calc = modbus_crc16(f, w - 2);
        if (crc != calc) {
            // Framing past a corrupted reply is guesswork: drop the record.
            logmsg(4, "(%d)crc want %04X but %04X\r\n", link->link_no, calc, crc);
            return len;
        }
        if (!reply_fits(link, head, f, w)) {
            pos += w;
            continue;
        }

        const int r = w - 2;
        std::array<uint8_t, MBGW_MAX_ADU> out;
        if (r > static_cast<int>(out.size()) - MBGW_MBAP_HDR) return len;
        out[0] = static_cast<uint8_t>(head->tid >> 8);
        out[1] = static_cast<uint8_t>(head->tid);
        out[2] = static_cast<uint8_t>(head->pid >> 8);
        out[3] = static_cast<uint8_t>(head->pid);
        out[4] = static_cast<uint8_t>(r >> 8);
        out[5] = static_cast<uint8_t>(r);
        std::memcpy(out.data() + MBGW_MBAP_HDR, f, r);
        // A full socket keeps the reply until it drains: the request is
        // answered either way, and the bus goes on with the next one.
        if (dtu_net_send_keep(link, out.data(), MBGW_MBAP_HDR + r) != 0) return len;
        logmsg(6, "Recv serial %d", static_cast<int>(head->seq));
        free_req(head);
        mbgw_pump(ctx, link);
        return -1;
    }
    return len;
}

const dtu_proto_ops MBGW_ops = {
    nullptr,           // state: a gateway link has no registration
    MBGW_heartbeat,
    MBGW_start,
    MBGW_stop,
    MBGW_net_recv,
    nullptr,
    nullptr,
    MBGW_serial_recv,
};
