/*
 * Keeps the uplink registered with its peer over UDP and carries payload in marked frames.
 * enc_hp_connect opens the socket and starts a small state machine; HP_heartbeat advances it on
 * ticks and HP_net_recv on replies, both through the link's enc_hp_proto record. Payload passes in
 * either direction only in states 3 and 4.
 */
#include "cryptgate/hp.h"

#include "common/platform/log.h"
#include "common/platform/nvram.h"
#include "common/platform/settings.h"
#include "cryptgate/links.h"
#include "cryptgate/session_ops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

// The entries are positional and must follow the field order of enc_link_ops. HP_heartbeat fills
// the timer slot, and its 1 asks for an early wake-up; the optional check is left out.
const enc_link_ops enc_hp_ops = {0, enc_hp_state, HP_heartbeat, enc_hp_connect, nullptr, HP_net_recv, enc_hp_send, enc_hp_close};

namespace {

constexpr uint8_t kMark = '{';
constexpr int kHeader = 16;
constexpr int kRegLen = 22;
constexpr int kAckTimeoutMs = 10000;

// Fills exactly 11 bytes: a longer id is cut and a shorter one padded with zeros, so "AB12C" is
// followed by six of them. No terminator is added.
void put_id(uint8_t* out)
{
    std::memset(out, 0, 11);
    const char* id = nvram_safe_get("encup_devid");
    std::memcpy(out, id, std::min<size_t>(std::strlen(id), 11));
}

// A sent_ms of 0 counts as elapsed, which is how a caller forces the next send without waiting.
bool elapsed(const enc_hp_proto* p, int64_t ms)
{
    return p->sent_ms == 0 || enc_now_ms() - p->sent_ms >= ms;
}

void empty(enc_buf* b)
{
    b->read = 0;
    b->write = 0;
}

}  // namespace

void enc_hp_connect(enc_link* l)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logmsg(3, "%d: open net error %d", __LINE__, errno);
        l->fd = -1;
        return;
    }
    // On a datagram socket this sends nothing; it fixes the peer, so that plain send and recv work
    // and datagrams from other addresses are not delivered.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&l->peer), sizeof l->peer) != 0 && errno != EINPROGRESS) {
        logmsg(3, "%d: connect error %d", __LINE__, errno);
        ::close(fd);
        l->fd = -1;
        return;
    }
    socklen_t len = sizeof l->local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&l->local), &len);
    // The registration frame carries this address, so an unspecified one is replaced by the stored
    // WAN address.
    if (l->local.sin_addr.s_addr == htonl(INADDR_ANY)) l->local.sin_addr.s_addr = inet_addr(nvtmp_safe_get("wan_ipaddr"));
    l->fd = fd;
    l->tail_len = 0;
    l->broken = 0;
    if (!l->rx && !(l->rx = enc_buf_alloc())) {
        logmsg(3, "%d: memory err", __LINE__);
        ::close(fd);
        l->fd = -1;
        return;
    }
    logmsg(6, "UDP Connected");
    enc_hp_start(l);
}

// Restarts the state machine in state 1 and runs one tick, so the registration goes out at once. A
// failed send is not reported here: the state stays 1 and a later tick tries again.
int enc_hp_start(enc_link* l)
{
    if (!l->proto && !(l->proto = new (std::nothrow) enc_hp_proto)) {
        logmsg(3, "%d: memory err", __LINE__);
        return -1;
    }
    *l->proto = {1, 0, 0};
    return HP_heartbeat(l) == 1 ? 0 : -1;
}

// Serves as registration and as heartbeat. The 22 bytes are 4 of head, 11 of id, 4 of address, 2
// of port and the closing mark; address and port are copied in network order. sent_ms moves only
// after a complete send.
int enc_hp_send_reg(enc_link* l)
{
    uint8_t f[kRegLen];
    f[0] = kMark;
    f[1] = 0x01;
    f[2] = 0;
    f[3] = kRegLen;
    put_id(f + 4);
    std::memcpy(f + 15, &l->local.sin_addr.s_addr, 4);
    std::memcpy(f + 19, &l->local.sin_port, 2);
    f[21] = kMark;
    if (::send(l->fd, f, sizeof f, MSG_NOSIGNAL | MSG_DONTWAIT) != kRegLen) return -1;
    l->proto->sent_ms = enc_now_ms();
    return 0;
}

int HP_heartbeat(enc_link* l)
{
    enc_hp_proto* p = l->proto;
    if (!p) {
        logmsg(3, "%d: heart pri null", __LINE__);
        return 0;
    }
    switch (p->state) {
    case 1:
        if (enc_hp_send_reg(l) == 0) {
            p->state = 2;
            logmsg(6, "Reg");
        } else {
            logmsg(6, "Reg send err");
        }
        break;
    case 2:
    case 3:
        if (elapsed(p, kAckTimeoutMs)) {
            ++p->retries;
            logmsg(4, p->state == 2 ? "Reg TIMEOUT %d" : "Heart TIMEOUT %d", p->retries);
            // The first two timeouts lead to another send, the third resets the link. p is not
            // used after the reset.
            if (p->retries > 2) {
                enc_link_reset(l);
                return 1;
            }
            p->state = p->state == 2 ? 1 : 4;
            // Lets a repeated heartbeat go out on the next tick instead of after a full interval.
            p->sent_ms = 0;
        }
        break;
    case 4: {
        // The setting is in seconds and widened before the multiplication, so large values do not
        // overflow: 30 becomes 30000 ms.
        const int64_t heart_ms = static_cast<int64_t>(static_cast<uint32_t>(nvram_int("encup_hearttime"))) * 1000;
        if (elapsed(p, heart_ms)) {
            if (enc_hp_send_reg(l) == 0)
                logmsg(7, "%s, %d Heart", "HP_heartbeat", __LINE__);
            else
                logmsg(7, "%s, %d Heart send err", "HP_heartbeat", __LINE__);
            // The state changes even after a failed send, so that failure is handled as a missing
            // acknowledgement.
            p->state = 3;
        }
        break;
    }
    default:
        break;
    }
    return 1;
}

int HP_net_recv(enc_link* l, enc_buf* rx)
{
    // Each datagram lands in a buffer of its own and is checked there; a
    // datagram longer than the buffer is refused, not cut.
    static uint8_t dg[ENC_BUF_SIZE + 1];
    // With MSG_TRUNC the result is the datagram's real length even if it did not fit, which is
    // what exposes an oversized one below.
    const ssize_t n = ::recv(l->fd, dg, sizeof dg, MSG_TRUNC);
    if (n <= 0) {
        if (rx) empty(rx);
        return -1;
    }
    enc_hp_proto* p = l->proto;
    const char* id = nvram_safe_get("encup_devid");
    bool ok = false;
    if (!p) {
        logmsg(3, "%d: netrecv pri null", __LINE__);
    } else if (n > static_cast<ssize_t>(ENC_BUF_SIZE)) {
        logmsg(3, "%d: Wrong pkt len %d", __LINE__, static_cast<int>(n));
    } else if (n < kHeader) {
        logmsg(3, "%d: Wrong pkt len %d", __LINE__, static_cast<int>(n));
    } else if (dg[0] != kMark || dg[15] != kMark) {
        logmsg(3, "%d: Wrong pkt [%x, %x, %x, %x]", __LINE__, dg[2] << 8 | dg[3], static_cast<int>(n), dg[0], dg[15]);
    } else if (std::strncmp(reinterpret_cast<const char*>(dg + 4), id, 11) != 0) {
        char got[12] = {0};
        // The id field may fill all 11 bytes without a terminator; the zeroed twelfth byte of got
        // ends the string.
        std::memcpy(got, dg + 4, 11);
        logmsg(3, "%d: Wrong id want %s but %s", __LINE__, id, got);
    } else {
        ok = true;
    }
    if (!ok) {
        // A refused datagram keeps the link: the next one may be good.
        errno = EAGAIN;
        return -1;
    }
    const int data = static_cast<int>(n) - kHeader;
    switch (dg[1]) {
    // The same reply answers both kinds of send, so the state decides what it confirms. In states
    // 1 and 4 it changes nothing.
    case 0x81:
        if (p->state == 2) {
            p->state = 4;
            logmsg(6, "Reg Success");
            enc_status_file();
            p->retries = 0;
        } else if (p->state == 3) {
            p->state = 4;
            logmsg(7, "%s, %d Heart Success", "HP_net_recv", __LINE__);
            p->retries = 0;
        }
        break;
    case 0x82:
        enc_link_reset(l);
        return 1;
    case 0x83:
        p->state = 1;
        logmsg(6, "UnReg");
        enc_status_file();
        break;
    case 0x89:
        if (p->state == 3 || p->state == 4) {
            // Compacting first makes the room behind write as large as possible, since payloads
            // are appended to what is still unread.
            enc_buf_compact(rx);
            if (data > rx->capacity - rx->write) {
                logmsg(3, "%d: Wrong pkt len %d", __LINE__, static_cast<int>(n));
                empty(rx);
                errno = EAGAIN;
                return -1;
            }
            std::memcpy(rx->data.data() + rx->write, dg + kHeader, static_cast<size_t>(data));
            rx->write += data;
            return 1;
        }
        break;
    default:
        logmsg(6, "Unknow type");
        break;
    }
    return 1;
}

// Puts the 16-byte header in front of the payload inside the caller's buffer, moving the payload
// up to make room. The result counts the header too: 8 payload bytes give 24.
int enc_hp_send(enc_link* l, enc_buf* buf, const sockaddr_in*)
{
    enc_hp_proto* p = l->proto;
    if (!p) {
        logmsg(3, "%d: netsend pri null", __LINE__);
        return -1;
    }
    if (p->state != 3 && p->state != 4) {
        logmsg(3, "%d: netsend pro err", __LINE__);
        return -1;
    }
    int n = buf->write - buf->read;
    if (n > ENC_BUF_SIZE - kHeader) n = ENC_BUF_SIZE - kHeader;
    // The moved payload must still end within the buffer, so the header's room is taken off what
    // is left behind read.
    if (n > buf->capacity - buf->read - kHeader) n = buf->capacity - buf->read - kHeader;
    if (n < 0) n = 0;
    uint8_t* f = buf->data.data() + buf->read;
    std::memmove(f + kHeader, f, static_cast<size_t>(n));
    f[0] = kMark;
    f[1] = 0x09;
    f[2] = 0;
    f[3] = kHeader;
    put_id(f + 4);
    f[15] = kMark;
    buf->write = buf->read + n + kHeader;
    const ssize_t s = ::send(l->fd, f, static_cast<size_t>(n + kHeader), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (s > 0) {
        buf->read += static_cast<int>(s);
        enc_buf_compact(buf);
    }
    return static_cast<int>(s);
}

int enc_hp_state(enc_link* l) { return l->proto && (l->proto->state == 3 || l->proto->state == 4) ? 2 : 1; }

void enc_hp_close(enc_link* l)
{
    delete l->proto;
    // With the pointer cleared, enc_hp_state reports 1 and the send and receive paths take their
    // null branch until a new start.
    l->proto = nullptr;
    enc_tcp_close(l);
}
